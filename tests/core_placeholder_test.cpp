// core_placeholder_test: replaced by the runtime core's tests.
#include <gtest/gtest.h>
