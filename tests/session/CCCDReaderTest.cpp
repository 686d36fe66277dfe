// The reader side of CCCDReader against a private pcscd and the virtual card.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/CCCDReader.h"
#include "support/PcscTestEnv.h"
#include "transport/ReaderManager.h"

namespace kaveli::session {
namespace {

using ::testing::ThrowsMessage;

using test::PcscTestEnv;

TEST(CCCDReader, Construction_RegistersTheDumpReaderThirdAndBlackListed) {
    CCCDReader reader;
    auto& manager = ReaderManager::instance();
    // The order of drivers counts in this comparison; the third entry is the one the constructor
    // above added.
    EXPECT_EQ(manager.driverNames(),
              (std::vector<std::string>{"PcscReader", "Acr122", "DumpReader"}));
    auto black = manager.blackList();
    EXPECT_NE(std::find(black.begin(), black.end(), "DumpReader"), black.end());
}

TEST(CCCDReader, VirtualReaders_ListedCardDetectedOnItsReaderOnly) {
    PcscTestEnv env;
    auto card = test::startVirtualCard(0);
    // The card reaches pcscd a moment after it starts, so the calls below must not run before it
    // is seen.
    ASSERT_TRUE(env.waitForCard(0, true));

    CCCDReader reader;
    // Construction does not look for readers; the list fills on getReaders.
    EXPECT_FALSE(reader.readerFound());
    EXPECT_EQ(reader.reader(), nullptr);
    reader.getReaders();
    ASSERT_EQ(reader.lReaders().size(), 2u);
    EXPECT_EQ(reader.lReaders()[0].name, "Kaveli S Virtual 00 00");
    EXPECT_TRUE(reader.readerFound());
    EXPECT_TRUE(reader.isCardAvailable(0));
    // Reader 1 is listed but holds no card, which is a plain no.
    EXPECT_FALSE(reader.isCardAvailable(1));
    EXPECT_FALSE(reader.isCardAvailable(7));  // not a listed reader: an error, answered false

    Reader* found = reader.autoDetect(0, 1);
    ASSERT_NE(found, nullptr);
    // The detected reader is both returned and kept, so the two pointers are the same.
    EXPECT_EQ(found, reader.reader());
    // A later wait that finds nothing keeps the reader of the last success.
    EXPECT_EQ(reader.autoDetect(1, 1), nullptr);
    EXPECT_EQ(reader.reader(), found);
    found->disconnect();
}

TEST(CCCDReader, OnlyForeignReaders_GetReadersThrowsReaderNotFound) {
    PcscTestEnv::Options options;
    // pcscd does list this reader, so the error is about whose reader it is, not about an empty
    // list.
    options.readers = {PcscTestEnv::ReaderConf{"Other Brand Reader", test::VPCD_BASE_PORT}};
    PcscTestEnv env(options);
    CCCDReader reader;
    EXPECT_THAT([&] { reader.getReaders(); },
                ThrowsMessage<ReaderCheckException>("Reader not found"));
    EXPECT_FALSE(reader.readerFound());
    // A failed search leaves no foreign reader in the list.
    EXPECT_TRUE(reader.lReaders().empty());
}

}  // namespace
}  // namespace kaveli::session
