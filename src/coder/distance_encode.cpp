// PLACEHOLDER: replaced by the encoding side of the distance coder.
#include "coder/distance.h"
void DcStartBlock(ModelSet& m, int32_t* positions, int32_t n) { m.positions = positions; m.length = n; }
void DcEncodeSymbol(ModelSet&, uint8_t) {}
void DcFinishBlock(ModelSet&) {}
