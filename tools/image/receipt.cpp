/*
 * Both encoders return an empty string for any receipt, so WriteReceiptLine hands its stream empty
 * text; DecodeReceipt fails on all input.
 */
#include "receipt.h"

namespace image {

std::string EncodeReceiptFile(const BinaryReceipt&) { return {}; }

std::string EncodeReceiptLine(const BinaryReceipt&) { return {}; }

Result<void> WriteReceiptLine(const BinaryReceipt& receipt, OutputStream& out) {
  return out.Write(EncodeReceiptLine(receipt));
}

Result<BinaryReceipt> DecodeReceipt(std::string_view) { return Fail("not implemented"); }

}  // namespace image
