// PLACEHOLDER: replaced by the inverse transform.
#include "transform/inverse.h"
int32_t DecodeBlock(uint8_t*, FILE*) { return 0; }
