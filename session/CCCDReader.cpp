#include "session/CCCDReader.h"

#include "lds/DumpReader.h"
#include "transport/ReaderManager.h"

namespace kaveli::session {

namespace {
// The dump reader takes part in every card probe, third after the PC/SC
// drivers; registering it before the manager is first used keeps that order.
ReaderManager& managerWithDumpReader() {
    lds::registerDumpReader();
    return ReaderManager::instance();
}
}  // namespace

CCCDReader::CCCDReader() : r_(managerWithDumpReader()) {}

CCCDReader::~CCCDReader() = default;

void CCCDReader::getReaders() {
    lReaders_ = r_.getReaderList();
    reader_found_ = !lReaders_.empty();
    if (!reader_found_) throw ReaderCheckException("Reader not found");
}

bool CCCDReader::isCardAvailable(int readerNum) {
    try {
        return r_.isCardAvailable(readerNum);
    } catch (...) {
        return false;
    }
}

Reader* CCCDReader::autoDetect(int readerNum, double timeout) {
    try {
        auto found = r_.waitForCard(timeout, readerNum);
        if (!found) return nullptr;
        reader_ = std::move(found);
        return reader_.get();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kaveli::session
