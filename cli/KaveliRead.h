#pragma once
// kaveli-read's three jobs: list the readers, read a card, replay a dump.

#include <cstdio>
#include <optional>
#include <string>

#include "cli/Options.h"
#include "session/CCCDRecords.h"

namespace kaveli::cli {

/// The getFullInfor answer of the service for `record` once processed, in the
/// service's own serialisation; with `passiveAuthentication` (a CSCA check
/// ran), cccdSecurity ends with "PassiveAuthentication" (true, false or null).
std::string fullInforAnswer(const session::CCCDFullInfor& record,
                            const std::optional<std::optional<bool>>& passiveAuthentication);

/// Runs the mode of `options`: results on `out`, messages and the trace on
/// standard error. Returns the exit status.
int run(const Options& options, std::FILE* out);

}  // namespace kaveli::cli
