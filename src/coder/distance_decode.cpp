// PLACEHOLDER: replaced by the decoding side of the distance coder.
#include "coder/distance.h"
int32_t DcDecodeBlock(ModelSet&, uint8_t*, int32_t) { return 0; }
