// PLACEHOLDER: replaced by the forward transform.
#include "transform/morvel3.h"
#include "coder/distance.h"
#include "coder/rangecoder.h"
#include "front/memory.h"
void EncodeBlock(uint8_t*, int32_t n) {
  ResetModels(models);
  DcStartBlock(models, positionArray, n);
  if (n == 0) RcFlush();
}
