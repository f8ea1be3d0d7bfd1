// PLACEHOLDER: replaced by the adaptive models and number coding.
#include "coder/models.h"
ModelSet models;
void ResetModels(ModelSet&) {}
void EncodeNumber(ModelSet&, int32_t, int32_t, int32_t) {}
int32_t DecodeNumber(ModelSet&, int32_t, int32_t) { return 0; }
uint8_t PutNumber(NumberCoder&, int32_t) { return 0; }
uint8_t GetNumber(NumberCoder&, int32_t& n) { n = 0; return 0; }
void CodeFreqSymbol(NumberCoder&, uint32_t, int32_t) {}
void UpdateFreq(FreqTable&, int32_t, int32_t) {}
void InitNumberCoder(NumberCoder&, uint8_t, uint8_t, uint8_t, uint8_t) {}
void InitProbs(uint16_t*, int32_t) {}
void InitFreqTables(FreqTable*, int32_t) {}
