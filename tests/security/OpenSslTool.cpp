/*
 * Performs PKI operations by starting command-line programs on files. Each operation creates its
 * own temporary directory, writes its inputs there, and names them by relative path in an argument
 * list that reaches _execute directly or through runTool. The result is the program's standard
 * output, except in signData, which reads back a file. _execute starts the programs, traces the
 * command lines and reports failures as OpenSSLException. Operations with optional subject or
 * validity call addConfig themselves and bypass runTool, which would otherwise append the
 * configuration a second time.
 */
#include "OpenSslTool.h"

#include <algorithm>
#include <system_error>

namespace kaveli::test {

using security::OpenSSLException;

namespace {

// The tool's config applies to the req and ca commands only.
bool takesConfig(const std::vector<std::string>& args) {
    // The empty list is ruled out first because front() on an empty vector is undefined.
    return !args.empty() && (args.front() == "req" || args.front() == "ca");
}

// The export pass phrase travels in this variable of the child only.
constexpr const char* kPassVariable = "KAVELI_EXPORT_PASS";

}  // namespace

OpenSslTool::OpenSslTool(std::string config, std::string location, std::string signTool)
    : TraceLogger("OPENSSL"),
      config_(std::move(config)),
      location_(std::move(location)),
      signTool_(std::move(signTool)) {}

// With `empty` false, text on the error stream and no output counts as a failure even at status 0.
// With `empty` true the same text is only traced and the empty result returned. No output and no
// error text at status 0 gives an empty result in both cases.
Bytes OpenSslTool::_execute(const std::string& program, const std::vector<std::string>& args,
                            bool empty, const std::filesystem::path& workDir,
                            const std::vector<std::string>& secrets,
                            const std::vector<EnvEntry>& extraEnv) const {
    std::string line = program;
    for (const auto& arg : args) {
        // Only an argument equal to a whole secret is masked, so a secret has to be passed as an
        // argument of its own, as signData does after "--keypass".
        bool secret = std::find(secrets.begin(), secrets.end(), arg) != secrets.end();
        line += " " + (secret ? std::string("********") : arg);
    }
    // Traced before the start, so the command is on record even when the program cannot be run.
    log(line);

    ProgramResult result;
    try {
        result = runProgram(program, args, workDir, extraEnv);
    } catch (const std::system_error& e) {
        throw OpenSSLException(e.what());
    }
    std::string err = result.err;
    // A pass phrase echoed by a tool must not reach the trace either.
    for (const auto& s : secrets) {
        // An empty string is found at every position, so the replacement loop below would never
        // end.
        if (s.empty()) continue;
        for (auto pos = err.find(s); pos != std::string::npos; pos = err.find(s, pos)) {
            err.replace(pos, s.size(), "********");
        }
    }
    // Runs after the masking, since the text becomes the exception message.
    if (result.out.empty() && !err.empty() && !empty) throw OpenSSLException(err);
    // Error text next to real output is no failure by itself; tools also write progress and
    // warnings there.
    if (!err.empty()) log(err);
    // A tool that reports failure through its exit status failed, even when
    // it printed something or an empty answer is allowed.
    if (result.status != 0) {
        // A silent failure still gets a message, such as "openssl exited with status 3".
        throw OpenSSLException(
            err.empty() ? program + " exited with status " + std::to_string(result.status) : err);
    }
    return result.out;
}

// The arguments are taken by value because the configuration may be appended to them. No secrets
// are handed on to _execute, so callers must keep them out of the list.
Bytes OpenSslTool::runTool(std::vector<std::string> args, bool empty, const PrivateTempDir& dir,
                           const std::vector<EnvEntry>& extraEnv) const {
    if (takesConfig(args)) addConfig(args);
    return _execute(location_, args, empty, dir.path(), {}, extraEnv);
}

void OpenSslTool::addConfig(std::vector<std::string>& args) const {
    if (!config_.empty()) {
        // The program runs inside the temporary directory, so a relative path would be looked up
        // there.
        args.push_back("-config");
        args.push_back(config_);
    }
}

Bytes OpenSslTool::genRSAprKey(int size) const {
    PrivateTempDir dir;
    return runTool({"genrsa", std::to_string(size)}, false, dir);
}

// "-batch" keeps the tool from prompting for input. "-text" adds the readable form to the output,
// so the result is more than a bare PEM block. Without a validity or a name, the tool's own
// defaults and the configuration decide.
Bytes OpenSslTool::genRootX509(ByteSpan cscaKey, std::optional<int> validity,
                               const std::optional<DistinguishedName>& distinguishedName) const {
    PrivateTempDir dir;
    dir.write("csca.key", cscaKey);
    std::vector<std::string> args{"req", "-new", "-x509", "-key", "csca.key", "-batch", "-text"};
    addConfig(args);
    if (distinguishedName) {
        args.push_back("-subj");
        args.push_back(distinguishedName->getSubject());
    }
    if (validity) {
        args.push_back("-days");
        args.push_back(std::to_string(*validity));
    }
    return _execute(location_, args, false, dir.path());
}

Bytes OpenSslTool::genX509Req(ByteSpan dsKey,
                              const std::optional<DistinguishedName>& distinguishedName) const {
    PrivateTempDir dir;
    dir.write("ds.key", dsKey);
    std::vector<std::string> args{"req", "-new", "-key", "ds.key", "-batch"};
    addConfig(args);
    if (distinguishedName) {
        args.push_back("-subj");
        args.push_back(distinguishedName->getSubject());
    }
    return _execute(location_, args, false, dir.path());
}

// The ca command takes its database and serial number files from the configuration; none of them
// are written here.
Bytes OpenSslTool::signX509Req(ByteSpan csr, ByteSpan csca, ByteSpan cscaKey,
                               std::optional<int> validity) const {
    PrivateTempDir dir;
    dir.write("ds.csr", csr);
    dir.write("csca.pem", csca);
    dir.write("csca.key", cscaKey);
    std::vector<std::string> args{"ca",       "-in",   "ds.csr",   "-keyfile",
                                  "csca.key", "-cert", "csca.pem", "-batch"};
    addConfig(args);
    if (validity) {
        args.push_back("-days");
        args.push_back(std::to_string(*validity));
    }
    return _execute(location_, args, false, dir.path());
}

Bytes OpenSslTool::genCRL(ByteSpan csca, ByteSpan cscaKey) const {
    PrivateTempDir dir;
    dir.write("csca.pem", csca);
    dir.write("csca.key", cscaKey);
    return runTool({"ca", "-gencrl", "-cert", "csca.pem", "-keyfile", "csca.key"}, false, dir);
}

Bytes OpenSslTool::revokeX509(ByteSpan cert, ByteSpan csca, ByteSpan cscaKey) const {
    PrivateTempDir dir;
    dir.write("toRevoke", cert);
    dir.write("csca.pem", csca);
    dir.write("csca.key", cscaKey);
    // A successful revocation prints nothing on standard output, because its effect is an entry in
    // the CA database. Empty output is therefore allowed and the returned bytes carry no
    // information.
    return runTool({"ca", "-revoke", "toRevoke", "-cert", "csca.pem", "-keyfile", "csca.key"}, true,
                   dir);
}

Bytes OpenSslTool::toPKCS12(ByteSpan certif, ByteSpan prK, const std::string& pwd) const {
    PrivateTempDir dir;
    dir.write("certif", certif);
    dir.write("prK", prK);
    // "env:" makes the tool read the pass phrase from the named variable, which is set for this
    // one child.
    return runTool({"pkcs12", "-export", "-in", "certif", "-inkey", "prK", "-passout",
                    std::string("env:") + kPassVariable},
                   false, dir, {{kPassVariable, pwd}});
}

Bytes OpenSslTool::x509ToDER(ByteSpan certif) const {
    PrivateTempDir dir;
    dir.write("pem", certif);
    return runTool({"x509", "-in", "pem", "-outform", "DER"}, false, dir);
}

Bytes OpenSslTool::prRSAToDERPb(ByteSpan prKey) const {
    PrivateTempDir dir;
    dir.write("dg15", prKey);
    return runTool({"rsa", "-pubout", "-in", "dg15", "-outform", "der"}, false, dir);
}

Bytes OpenSslTool::RSAKeyToText(ByteSpan key) const {
    PrivateTempDir dir;
    dir.write("key", key);
    return runTool({"rsa", "-text", "-in", "key"}, false, dir);
}

Bytes OpenSslTool::crlToDER(ByteSpan crl) const {
    PrivateTempDir dir;
    dir.write("crl", crl);
    return runTool({"crl", "-inform", "PEM", "-in", "crl", "-outform", "DER"}, false, dir);
}

// Expects DER, the form crlToDER produces, and not PEM.
Bytes OpenSslTool::printCrl(ByteSpan crl) const {
    PrivateTempDir dir;
    dir.write("crl", crl);
    return runTool({"crl", "-in", "crl", "-text", "-noout", "-inform", "DER"}, false, dir);
}

std::optional<std::string> OpenSslTool::_isOpenSSL() const {
    try {
        PrivateTempDir dir;
        Bytes out = runTool({"version"}, false, dir);
        return std::string(out.begin(), out.end());
    } catch (const OpenSSLException&) {
        // _execute has already turned a failed start into this type; the handler below is for
        // system errors raised outside it, such as while the directory is set up.
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

Bytes OpenSslTool::signData(ByteSpan sodContent, ByteSpan ds, ByteSpan dsKey,
                            const std::string& passPhrase) const {
    // Checked before anything else, so that no key is written to disk and no program started for a
    // call that cannot finish.
    if (signTool_.empty()) throw OpenSSLException("The SOD signing tool is not set");
    // The two conversions run in directories of their own, which are gone by the time their
    // results are written into the one for the signing tool.
    Bytes p12 = toPKCS12(ds, dsKey, passPhrase);
    Bytes dsDer = x509ToDER(ds);
    PrivateTempDir dir;
    dir.write("sodContent", sodContent);
    dir.write("p12", p12);
    dir.write("ds.cer", dsDer);
    // The signing tool takes its key password as an argument; the trace shows asterisks.
    _execute(signTool_,
             {"--certificate", "ds.cer", "--content", "sodContent", "--keypass", passPhrase,
              "--privatekey", "p12", "--out", "signed"},
             true, dir.path(), {passPhrase});
    try {
        // The signing tool may exit with status 0 without leaving its file. Callers then get the
        // same exception type as for other failures.
        return dir.read("signed");
    } catch (const std::system_error& e) {
        throw OpenSSLException(e.what());
    }
}

}  // namespace kaveli::test
