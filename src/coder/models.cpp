// SPDX-License-Identifier: MIT
// Adaptive models and number coding: a number is a unary bit-length prefix of adaptive binary
// decisions, then either one small symbol of two summed frequency tables (numbers below 8) or
// the bits below its top bit. Relies on the range coder and, when decoding, on status.h.
#include "coder/models.h"

#include "coder/models_inline.h"

using namespace number_code;

void number_code::HalveFreq(FreqTable& table) {
  uint32_t total = 0;
  for (int k = 1; k <= 8; ++k) {
    table.f[k] = static_cast<uint16_t>((table.f[k] + 1u) >> 1);
    total += table.f[k];
  }
  table.f[0] = static_cast<uint16_t>(total);
}

uint8_t number_code::Damaged(RangeCoder& rc, Status status) {
  RaiseStatus(rc.status, status);
  return 0;
}

void UpdateFreq(FreqTable& table, int32_t k, int32_t shift) {
  Update(table, k, static_cast<uint32_t>(shift));
}

void EncodeNumber(RangeCoder& rc, ModelSet& m, int32_t n, int32_t symbol, int32_t flag) {
  RcState st = RcLoad(rc);
  Encode(st, m, n, symbol, flag);
  RcStore(st);
}

int32_t DecodeNumber(RangeCoder& rc, ModelSet& m, int32_t symbol, int32_t flag) {
  RcState st = RcLoad(rc);
  const int32_t n = Decode(st, m, symbol, flag);
  RcStore(st);
  return n;
}

void InitProbs(uint16_t* first, int32_t rows) {
  for (int32_t i = 0; i < rows * 32; ++i) first[i] = 2048;
}

void InitFreqTables(FreqTable* first, int32_t count) {
  for (int32_t t = 0; t < count; ++t) {
    first[t].f[0] = 8;
    for (int k = 1; k <= 8; ++k) first[t].f[k] = 1;
  }
}

void InitNumberCoder(NumberCoder& coder, uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3) {
  coder.rates[0] = r0;
  coder.rates[1] = r1;
  coder.rates[2] = r2;
  coder.rates[3] = r3;
  InitProbs(&coder.lowBits[0][0], 28);
}

void ResetModels(ModelSet& m) {
  for (SymbolRecord& r : m.symbols) {
    InitFreqTables(&r.ownFreq, 1);
    InitProbs(r.ownPrefix, 1);
    r.bitAvg = 0;
  }
  InitFreqTables(&m.sharedFreq[0][0], 2 * 28);
  InitProbs(&m.sharedPrefix[0][0][0], 2 * 28);
  InitNumberCoder(m.coder, 6, 3, 12, 7);
}
