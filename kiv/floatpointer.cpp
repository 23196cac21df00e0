// floatpointer: a single-precision value in a cell whose bytes the float stub can read.
#include "kiv/kiv.h"

float* _fptr(double x) {
  static float f;  // holds the last value until the next call
  f = float(x);
  return &f;
}
