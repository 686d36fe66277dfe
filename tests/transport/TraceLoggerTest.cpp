/*
 * Checks how TraceLogger passes a message and a source name to its listeners. Registration returns
 * an id, log calls the listeners in the order they were registered, and the id removes one of them
 * again. The cases at the edges are an empty list, a listener that throws and one that removes
 * itself during a call.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "transport/TraceLogger.h"

using namespace kaveli;

namespace {
using Lines = std::vector<std::string>;

// lines is captured by reference and must outlive the logging; tag is copied into the closure.
TraceListener recorder(Lines& lines, const std::string& tag) {
    return [&lines, tag](const std::string& source, const std::string& message) {
        lines.push_back(tag + ":" + source + ":" + message);
    };
}
}  // namespace

// A second argument to log replaces the logger's own name for that message only. Equal listeners
// are not merged, so the one tagged a is called twice.
TEST(TraceLogger, Log_ListenersInOrder_ReceiveOwnOrGivenName) {
    TraceLogger logger("ISO7816");
    Lines lines;
    logger.registerListener(recorder(lines, "a"));
    logger.registerListener(recorder(lines, "b"));
    logger.registerListener(recorder(lines, "a"));
    logger.log("> 00 84 00 00  [] 08");
    logger.log("PACE", std::string("SM"));
    EXPECT_EQ(lines,
              (Lines{"a:ISO7816:> 00 84 00 00  [] 08", "b:ISO7816:> 00 84 00 00  [] 08",
                     "a:ISO7816:> 00 84 00 00  [] 08", "a:SM:PACE", "b:SM:PACE", "a:SM:PACE"}));
}

TEST(TraceLogger, Log_NoListener_DoesNothing) {
    TraceLogger logger("READER");
    EXPECT_FALSE(logger.hasListeners());
    EXPECT_NO_THROW(logger.log("anything", std::string("X")));
}

// An id stands for one registration, not for a kind of listener, and is invalid once it has been
// used.
TEST(TraceLogger, Unregister_RemovesOneRegistration_UnknownIsAnError) {
    TraceLogger logger("PA");
    Lines lines;
    auto first = logger.registerListener(recorder(lines, "a"));
    logger.registerListener(recorder(lines, "a"));
    logger.unregisterListener(first);
    logger.log("m");
    EXPECT_EQ(lines, (Lines{"a:PA:m"}));
    EXPECT_THROW(logger.unregisterListener(first), std::invalid_argument);
    EXPECT_THROW(logger.unregisterListener(9999), std::invalid_argument);
}

TEST(TraceLogger, Log_ListenerThrows_ErrorReachesCaller) {
    TraceLogger logger("AA");
    logger.registerListener(
        [](const std::string&, const std::string&) { throw std::runtime_error("boom"); });
    EXPECT_THROW(logger.log("m"), std::runtime_error);
}

TEST(TraceLogger, Log_ListenerUnregistersItself_OthersStillCalled) {
    TraceLogger logger("EPassport");
    Lines lines;
    TraceLogger::ListenerId self = 0;
    // self is captured by reference because the id is known only after registerListener returns.
    // The removal happens while log is still going through the listeners, and b must receive
    // message 1 nevertheless.
    self = logger.registerListener([&](const std::string&, const std::string& m) {
        lines.push_back("once:" + m);
        logger.unregisterListener(self);
    });
    logger.registerListener(recorder(lines, "b"));
    logger.log("1");
    logger.log("2");
    EXPECT_EQ(lines, (Lines{"once:1", "b:EPassport:1", "b:EPassport:2"}));
}
