/*
 * Gives the driver base its defaults: the four card operations throw ReaderException until a
 * driver overrides them, and reconnect() is built on those overrides.
 */
#include "transport/Reader.h"

namespace kaveli {

namespace {
constexpr const char* kNotImplemented = "Should be implemented";
}

bool Reader::connect(const ReaderNum&) {
    throw ReaderException(kNotImplemented);
}
ResponseAPDU Reader::transmit(const CommandAPDU&) {
    throw ReaderException(kNotImplemented);
}
void Reader::disconnect() {
    throw ReaderException(kNotImplemented);
}
std::vector<ReaderEntry> Reader::getReaderList() {
    throw ReaderException(kNotImplemented);
}

bool Reader::reconnect() {
    if (isConnected()) disconnect();
    // Before any connect there is no number to reuse, so the answer is false.
    return readerNum_ ? connect(*readerNum_) : false;
}

}  // namespace kaveli
