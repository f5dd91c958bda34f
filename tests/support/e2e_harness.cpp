#include "support/e2e_harness.h"
