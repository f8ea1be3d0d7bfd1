// The forward block-sorting transform of one block, with the sort driver.
#pragma once
#include <cstdint>

// text: the block's first byte in the text buffer (guard in front, spare byte after);
// 0 <= n <= block size. Codes the block through the distance coder; n = 0 ends the stored file.
void EncodeBlock(uint8_t* text, int32_t n);
