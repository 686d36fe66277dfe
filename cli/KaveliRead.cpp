#include "cli/KaveliRead.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer/Answer.h"
#include "answer/ErrorCode.h"
#include "lds/DumpReader.h"
#include "security/TrustStore.h"
#include "session/CCCDReader.h"
#include "session/EPassport.h"
#include "session/ReadCCCD.h"
#include "transport/Iso7816.h"

namespace kaveli::cli {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

/// Where the live read records what a replay cannot check again.
constexpr const char* LIVE_CHECKS_FILE = "LiveChecks.json";
constexpr std::size_t MAX_LIVE_CHECKS_BYTES = 1024;

const std::chrono::steady_clock::time_point programStart = std::chrono::steady_clock::now();

int failed(int code, const std::string& message) {
    std::cerr << "kaveli-read: " << message << std::endl;
    return code;
}

/// Ends the run early with an exit status and its message.
struct Exit {
    int code;
    std::string message;
};

/// The "Kaveli S" readers, listed; Exit when there is none or no PC/SC.
void listed(session::CCCDReader& readers) {
    try {
        readers.getReaders();
    } catch (const std::exception& e) {
        throw Exit{EXIT_NO_CARD, std::string("no \"Kaveli S\" reader: ") + e.what()};
    }
}

/// The chip refuses a wrong CAN or MRZ with a status whose ISO 7816 message
/// is "No information given" (63 00 and kin), as the service tells it apart.
bool accessRefused(const std::exception& e) {
    const auto* status = dynamic_cast<const Iso7816Exception*>(&e);
    return status != nullptr && status->message() == "No information given";
}

/// A trace listener registered for the life of the object.
class ScopedListener {
  public:
    ScopedListener(TraceLogger& source, TraceListener listener)
        : source_(source), id_(source.registerListener(std::move(listener))) {}
    ~ScopedListener() { source_.unregisterListener(id_); }
    ScopedListener(const ScopedListener&) = delete;
    ScopedListener& operator=(const ScopedListener&) = delete;

  private:
    TraceLogger& source_;
    TraceLogger::ListenerId id_;
};

/// Prints a trace line with its time since the start. On the reader driver
/// that is every APDU as exchanged with the card: under secure messaging the
/// driver only ever sees them enciphered.
void printTimed(const std::string&, const std::string& line) {
    const std::chrono::duration<double, std::milli> since =
        std::chrono::steady_clock::now() - programStart;
    std::fprintf(stderr, "%10.1f ms  %s\n", since.count(), line.c_str());
}

/// What the completed session leaves for the outputs.
struct SessionResults {
    std::optional<Bytes> face;
    std::optional<bool> passiveAuthentication;
    std::vector<std::string> outputProblems;
};

void writeFile(const fs::path& path, ByteSpan data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool isCertificateFile(const fs::path& file) {
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".cer" || ext == ".crt" || ext == ".der" || ext == ".pem";
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the file");
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// The CSCAs of the certificate files of `cscaDir`, read in memory (the
/// directory is not written to). A file among them that holds no CA
/// certificate stops the check, naming it.
security::TrustStore loadCscas(const fs::path& cscaDir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(cscaDir)) {
        if (entry.is_regular_file() && isCertificateFile(entry.path()))
            files.push_back(entry.path());
    }
    if (files.empty()) throw std::runtime_error("no certificate file in " + cscaDir.string());
    std::sort(files.begin(), files.end());
    security::TrustStore store;
    for (const fs::path& file : files) {
        try {
            store.addCsca(readFile(file));
        } catch (const std::exception& e) {
            throw std::runtime_error(file.string() + ": " + e.what());
        }
    }
    return store;
}

/// The Document Signer of EF.SOD against the CSCAs of `cscaDir`, judged as
/// the service judges it; no value when the check cannot run (its reason on
/// standard error).
std::optional<bool> checkDocumentSigner(session::EPassport& ep, const fs::path& cscaDir) {
    try {
        const security::TrustStore trust = loadCscas(cscaDir);
        const security::TrustVerdict verdict = trust.verifySigner(ep.readSod()->body());
        if (!verdict.trusted)
            std::cerr << "kaveli-read: PassiveAuthentication false: " << verdict.reason << "\n";
        return verdict.trusted;
    } catch (const std::exception& e) {
        std::cerr << "kaveli-read: PassiveAuthentication not checked: " << e.what() << "\n";
        return std::nullopt;
    }
}

Json optionalBool(const std::optional<bool>& value) {
    return value ? Json(*value) : Json(nullptr);
}

/// The session's files in the dump reader's layout (GRT names, ".bin", with
/// EF.CardAccess and the files' status words), and the outcomes the files
/// cannot show again.
void writeDump(session::EPassport& ep, const session::CCCDFullInfor& record, const fs::path& dir) {
    fs::create_directories(dir);
    ep.dump(dir.string());
    Json live;
    live["PACEResult"] = optionalBool(record.cccdChipInfor.PACEResult);
    live["ChipAuthentication"] = optionalBool(record.cccdSecurity.ChipAuthentication);
    const std::string text = answer::dumpAnswer(live) + "\n";
    writeFile(dir / LIVE_CHECKS_FILE,
              ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

session::SessionHook collect(const Options& o, SessionResults& results) {
    return [&o, &results](session::EPassport& ep, const session::CCCDFullInfor& record) {
        if (o.face) {
            const std::vector<Bytes> faces = ep.getFaces();
            if (!faces.empty()) results.face = faces.front();
        }
        if (o.csca) results.passiveAuthentication = checkDocumentSigner(ep, *o.csca);
        if (o.dump) {
            try {
                writeDump(ep, record, *o.dump);
            } catch (const std::exception& e) {
                results.outputProblems.push_back(std::string("--dump: ") + e.what());
            }
        }
    };
}

/// The names of the checks that are not true, as the service judges a read.
std::vector<std::string> failedChecks(const session::CCCDFullInfor& record, const Options& o,
                                      const SessionResults& results) {
    std::vector<std::string> failures;
    if (record.cccdSecurity.ChipAuthentication != true) failures.emplace_back("ChipAuthentication");
    const auto& integrity = record.cccdSecurity.VerifyDGIntegrity;
    const bool intact = integrity && !integrity->empty() &&
                        std::all_of(integrity->begin(), integrity->end(),
                                    [](const auto& e) { return e.second.value_or(false); });
    if (!intact) failures.emplace_back("VerifyDGIntegrity");
    if (o.csca && results.passiveAuthentication != true)
        failures.emplace_back("PassiveAuthentication");
    return failures;
}

/// The JSON on `out`, the face file, and the exit status.
int finish(const session::CCCDFullInfor& record, const Options& o, SessionResults& results,
           std::FILE* out) {
    const std::optional<std::optional<bool>> pa =
        o.csca ? std::optional<std::optional<bool>>(results.passiveAuthentication) : std::nullopt;
    const std::string json = fullInforAnswer(record, pa) + "\n";
    std::fwrite(json.data(), 1, json.size(), out);
    std::fflush(out);

    if (o.face) {
        try {
            if (!results.face) throw std::runtime_error("the card holds no face image");
            writeFile(*o.face, *results.face);
        } catch (const std::exception& e) {
            results.outputProblems.push_back(std::string("--face: ") + e.what());
        }
    }
    for (const std::string& problem : results.outputProblems) failed(EXIT_OUTPUT_FAILED, problem);
    if (!results.outputProblems.empty()) return EXIT_OUTPUT_FAILED;

    const std::vector<std::string> failures = failedChecks(record, o, results);
    if (failures.empty()) return EXIT_OK;
    std::string names;
    for (const std::string& name : failures) names += " " + name;
    return failed(EXIT_CHECK_FAILED, "not true:" + names);
}

int listReaders(std::FILE* out) {
    session::CCCDReader readers;
    listed(readers);
    const auto& entries = readers.lReaders();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool card = readers.isCardAvailable(static_cast<int>(i));
        std::fprintf(out, "%zu\t%s\t%s\n", i, entries[i].name.c_str(), card ? "card" : "no card");
    }
    return EXIT_OK;
}

/// The position of the reader `wanted` names (a listed name or a position).
std::optional<int> readerPosition(const std::vector<ReaderEntry>& entries,
                                  const std::optional<std::string>& wanted) {
    if (!wanted) return 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name == *wanted) return static_cast<int>(i);
    }
    const bool digits =
        !wanted->empty() && std::all_of(wanted->begin(), wanted->end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
    if (digits && wanted->size() < 4 && std::stoul(*wanted) < entries.size())
        return static_cast<int>(std::stoul(*wanted));
    return std::nullopt;
}

int readCard(const Options& o, std::FILE* out) {
    session::CCCDReader readers;
    listed(readers);
    const std::optional<int> position = readerPosition(readers.lReaders(), o.reader);
    if (!position) return failed(EXIT_NO_CARD, "no reader \"" + *o.reader + "\" (see --list)");
    const std::string& name = readers.lReaders()[static_cast<std::size_t>(*position)].name;
    Reader* reader = readers.autoDetect(*position, o.waitSeconds);
    if (reader == nullptr) {
        std::ostringstream wait;
        wait << o.waitSeconds;
        return failed(EXIT_NO_CARD,
                      "no eMRTD card on \"" + name + "\" within " + wait.str() + " s");
    }

    SessionResults results;
    std::optional<session::CCCDFullInfor> record;
    std::optional<Exit> failure;
    {
        std::optional<ScopedListener> trace;
        if (o.trace) trace.emplace(*reader, printTimed);
        try {
            record = session::readCCCDOn(*reader, o.mrz, o.cardNumber, nullptr, o.retry, {},
                                         collect(o, results));
        } catch (const std::exception& e) {
            failure = accessRefused(e)
                          ? Exit{EXIT_ACCESS_REFUSED,
                                 o.mrz ? "the card refused the MRZ" : "the card refused the CAN"}
                          : Exit{EXIT_READ_FAILED, std::string("the read failed: ") + e.what()};
        }
        try {
            reader->disconnect();
        } catch (const std::exception&) {
            // The card may have left; nothing is held either way.
        }
    }
    if (failure) throw *failure;
    return finish(*record, o, results, out);
}

/// The outcomes the live read recorded beside the files; unknown without them.
session::LiveChecks liveChecks(const fs::path& dir) {
    const fs::path file = dir / LIVE_CHECKS_FILE;
    session::LiveChecks live;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "kaveli-read: no " << LIVE_CHECKS_FILE
                  << " in the dump: PACEResult and ChipAuthentication unknown (null)\n";
        return live;
    }
    // Two members: a dump from elsewhere gets no room for a deeply nested value.
    std::string text(MAX_LIVE_CHECKS_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_LIVE_CHECKS_BYTES)
        throw std::runtime_error(file.string() + " is too large");
    const Json recorded = Json::parse(text, nullptr, false);
    const auto member = [&](const char* name) -> std::optional<bool> {
        if (!recorded.is_object() || !recorded.contains(name)) return std::nullopt;
        const Json& value = recorded[name];
        if (value.is_boolean()) return value.get<bool>();
        if (!value.is_null())
            throw std::runtime_error(file.string() + ": " + name + " is not true, false or null");
        return std::nullopt;
    };
    if (!recorded.is_object()) throw std::runtime_error(file.string() + " is not a JSON object");
    live.PACEResult = member("PACEResult");
    live.ChipAuthentication = member("ChipAuthentication");
    return live;
}

int replayDump(const Options& o, std::FILE* out) {
    std::error_code ec;
    if (!fs::is_directory(*o.replay, ec))
        return failed(EXIT_USAGE, "--replay: " + o.replay->string() + " is not a directory");
    SessionResults results;
    std::optional<session::CCCDFullInfor> record;
    try {
        const session::LiveChecks live = liveChecks(*o.replay);
        lds::DumpReader dump;
        dump.connect(o.replay->string());
        record = session::replayCCCDOn(dump, live, collect(o, results));
    } catch (const std::exception& e) {
        return failed(EXIT_READ_FAILED, std::string("the replay failed: ") + e.what());
    }
    return finish(*record, o, results, out);
}

}  // namespace

std::string fullInforAnswer(const session::CCCDFullInfor& record,
                            const std::optional<std::optional<bool>>& passiveAuthentication) {
    Json answer;
    answer["errorCode"] = answer::KAVELI_SUCCESS;
    answer["message"] = "Thành công";
    answer["cccdSecurity"] = record.cccdSecurity.toJson();
    if (passiveAuthentication)
        answer["cccdSecurity"]["PassiveAuthentication"] = optionalBool(*passiveAuthentication);
    answer["cccdChipInfor"] = record.cccdChipInfor.toJson();
    answer["cccdPersonalInfor"] = record.cccdPersonalInfor.toJson();
    return answer::dumpAnswer(answer);
}

int run(const Options& options, std::FILE* out) {
    try {
        switch (options.mode) {
            case Mode::Help:
                std::fputs(helpText(), out);
                return EXIT_OK;
            case Mode::List:
                return listReaders(out);
            case Mode::Read:
                return readCard(options, out);
            case Mode::Replay:
                return replayDump(options, out);
        }
    } catch (const Exit& exit) {
        return failed(exit.code, exit.message);
    }
    return EXIT_USAGE;
}

}  // namespace kaveli::cli
