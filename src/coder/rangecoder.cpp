// PLACEHOLDER: replaced by the range coder.
#include "coder/rangecoder.h"
RangeCoder rc;
void RcAttach(uint8_t direction, FILE* stream) { rc.direction = direction; rc.stream = stream; }
void RcReset() { rc.low = 0; rc.range = 0xFFFFFFFFu; rc.primed = false; }
void RcPrime() { rc.primed = true; }
void RcFlush() {}
void RcPutByte() {}
void RcGetByte() {}
void RcCode(uint32_t, uint32_t) {}
