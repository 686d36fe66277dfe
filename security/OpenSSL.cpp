#include "security/OpenSSL.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "security/X509Chain.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::security {

namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// The queued library errors as one text (and the queue emptied).
std::string libraryError(const std::string& context) {
    std::string text = context;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += (text.empty() ? "" : ": ") + std::string(buffer);
    }
    return text;
}

[[noreturn]] void fail(const std::string& context) {
    throw OpenSSLException(libraryError(context));
}

BioPtr memoryBio(ByteSpan data) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) fail("Cannot allocate a memory buffer");
    return bio;
}

Bytes bioBytes(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? Bytes(data, data + size) : Bytes{};
}

std::string bioText(BIO* bio) {
    Bytes b = bioBytes(bio);
    return std::string(b.begin(), b.end());
}

CmsPtr readCms(ByteSpan der) {
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms) fail("Cannot parse the CMS signed data");
    return cms;
}

PkeyPtr readPublicKey(ByteSpan der) {
    const unsigned char* p = der.data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) fail("Cannot parse the public key");
    return key;
}

// The tool's config applies to the req and ca commands only.
bool takesConfig(const std::vector<std::string>& args) {
    return !args.empty() && (args.front() == "req" || args.front() == "ca");
}

std::string trimmed(const Bytes& out) {
    std::string text(out.begin(), out.end());
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

// The export pass phrase travels in this variable of the child only.
constexpr const char* kPassVariable = "KAVELI_EXPORT_PASS";

}  // namespace

OpenSSL::OpenSSL(std::string config, std::string location, std::string signTool)
    : TraceLogger("OPENSSL"),
      config_(std::move(config)),
      location_(std::move(location)),
      signTool_(std::move(signTool)) {}

// --- in-process operations ---

Bytes OpenSSL::getPkcs7SignatureContent(ByteSpan p7b) const {
    ERR_clear_error();
    CmsPtr cms = readCms(p7b);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) fail("Cannot allocate a memory buffer");
    // The signer certificate inside the signed data gives the key; whether it
    // chains to a CSCA is verifyX509Certificate's question.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        fail("Verifying the signed data failed");
    }
    return bioBytes(out.get());
}

std::optional<std::string> OpenSSL::retrievePkcs7Certificate(ByteSpan derFile) const {
    ERR_clear_error();
    CmsPtr cms = readCms(derFile);
    CertStackPtr certs(CMS_get1_certs(cms.get()));
    if (!certs || sk_X509_num(certs.get()) == 0) return std::nullopt;
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), sk_X509_value(certs.get(), 0)) != 1) {
        fail("Cannot write the certificate");
    }
    return bioText(out.get());
}

std::optional<std::string> OpenSSL::retrieveSignerCertificate(ByteSpan derFile) const {
    ERR_clear_error();
    CmsPtr cms = readCms(derFile);
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    const int count = infos == nullptr ? 0 : sk_CMS_SignerInfo_num(infos);
    if (count != 1) {
        throw OpenSSLException("The signed data has " + std::to_string(count) +
                               " signers; one is expected");
    }
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
    CertStackPtr certs(CMS_get1_certs(cms.get()));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
        X509* cert = sk_X509_value(certs.get(), i);
        if (CMS_SignerInfo_cert_cmp(info, cert) != 0) continue;
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio_X509(out.get(), cert) != 1) fail("Cannot write the certificate");
        return bioText(out.get());
    }
    return std::nullopt;
}

bool OpenSSL::verifyX509Certificate(const std::string& certif,
                                    const std::string& trustedCertif) const {
    ERR_clear_error();
    BioPtr in =
        memoryBio(ByteSpan(reinterpret_cast<const std::uint8_t*>(certif.data()), certif.size()));
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("Cannot read the certificate");

    StorePtr store(X509_STORE_new());
    if (!store) return false;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (!lookup || X509_LOOKUP_add_dir(lookup, trustedCertif.c_str(), X509_FILETYPE_PEM) != 1) {
        log(libraryError("Cannot use the CSCA directory"));
        return false;
    }
    std::string reason;
    if (verifyChain(cert.get(), store.get(), nullptr, reason)) return true;
    log("Certificate verification failed: " + reason);
    return false;
}

std::string OpenSSL::retrieveRsaPubKey(ByteSpan derFile) const {
    ERR_clear_error();
    PkeyPtr key = readPublicKey(derFile);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1)
        fail("Cannot write the public key");
    return bioText(out.get());
}

Bytes OpenSSL::retrieveSignedData(ByteSpan pubK, ByteSpan signature) const {
    ERR_clear_error();
    PkeyPtr key = readPublicKey(pubK);
    if (EVP_PKEY_is_a(key.get(), "RSA") != 1)
        throw OpenSSLException("The public key is not an RSA key");
    const auto modulus = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    if (signature.size() != modulus) {
        throw OpenSSLException("The signature is " + std::to_string(signature.size()) +
                               " bytes long, the modulus " + std::to_string(modulus));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    Bytes out(modulus);
    std::size_t outLen = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, signature.data(), signature.size()) != 1) {
        ERR_clear_error();
        throw OpenSSLException("Decrypting signature failed");
    }
    out.resize(outLen);
    return out;
}

// --- tool operations ---

Bytes OpenSSL::_execute(const std::string& program, const std::vector<std::string>& args,
                        bool empty, const std::filesystem::path& workDir,
                        const std::vector<std::string>& secrets,
                        const std::vector<EnvEntry>& extraEnv) const {
    std::string line = program;
    for (const auto& arg : args) {
        bool secret = std::find(secrets.begin(), secrets.end(), arg) != secrets.end();
        line += " " + (secret ? std::string("********") : arg);
    }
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
        if (s.empty()) continue;
        for (auto pos = err.find(s); pos != std::string::npos; pos = err.find(s, pos)) {
            err.replace(pos, s.size(), "********");
        }
    }
    if (result.out.empty() && !err.empty() && !empty) throw OpenSSLException(err);
    if (!err.empty()) log(err);
    // A tool that reports failure through its exit status failed, even when
    // it printed something or an empty answer is allowed.
    if (result.status != 0) {
        throw OpenSSLException(
            err.empty() ? program + " exited with status " + std::to_string(result.status) : err);
    }
    return result.out;
}

Bytes OpenSSL::runTool(std::vector<std::string> args, bool empty, const PrivateTempDir& dir,
                       const std::vector<EnvEntry>& extraEnv) const {
    if (takesConfig(args)) addConfig(args);
    return _execute(location_, args, empty, dir.path(), {}, extraEnv);
}

void OpenSSL::addConfig(std::vector<std::string>& args) const {
    if (!config_.empty()) {
        args.push_back("-config");
        args.push_back(config_);
    }
}

Bytes OpenSSL::genRSAprKey(int size) const {
    PrivateTempDir dir;
    return runTool({"genrsa", std::to_string(size)}, false, dir);
}

Bytes OpenSSL::genRootX509(ByteSpan cscaKey, std::optional<int> validity,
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

Bytes OpenSSL::genX509Req(ByteSpan dsKey,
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

Bytes OpenSSL::signX509Req(ByteSpan csr, ByteSpan csca, ByteSpan cscaKey,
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

Bytes OpenSSL::genCRL(ByteSpan csca, ByteSpan cscaKey) const {
    PrivateTempDir dir;
    dir.write("csca.pem", csca);
    dir.write("csca.key", cscaKey);
    return runTool({"ca", "-gencrl", "-cert", "csca.pem", "-keyfile", "csca.key"}, false, dir);
}

Bytes OpenSSL::revokeX509(ByteSpan cert, ByteSpan csca, ByteSpan cscaKey) const {
    PrivateTempDir dir;
    dir.write("toRevoke", cert);
    dir.write("csca.pem", csca);
    dir.write("csca.key", cscaKey);
    return runTool({"ca", "-revoke", "toRevoke", "-cert", "csca.pem", "-keyfile", "csca.key"}, true,
                   dir);
}

Bytes OpenSSL::toPKCS12(ByteSpan certif, ByteSpan prK, const std::string& pwd) const {
    PrivateTempDir dir;
    dir.write("certif", certif);
    dir.write("prK", prK);
    return runTool({"pkcs12", "-export", "-in", "certif", "-inkey", "prK", "-passout",
                    std::string("env:") + kPassVariable},
                   false, dir, {{kPassVariable, pwd}});
}

Bytes OpenSSL::x509ToDER(ByteSpan certif) const {
    PrivateTempDir dir;
    dir.write("pem", certif);
    return runTool({"x509", "-in", "pem", "-outform", "DER"}, false, dir);
}

Bytes OpenSSL::prRSAToDERPb(ByteSpan prKey) const {
    PrivateTempDir dir;
    dir.write("dg15", prKey);
    return runTool({"rsa", "-pubout", "-in", "dg15", "-outform", "der"}, false, dir);
}

Bytes OpenSSL::RSAKeyToText(ByteSpan key) const {
    PrivateTempDir dir;
    dir.write("key", key);
    return runTool({"rsa", "-text", "-in", "key"}, false, dir);
}

Bytes OpenSSL::crlToDER(ByteSpan crl) const {
    PrivateTempDir dir;
    dir.write("crl", crl);
    return runTool({"crl", "-inform", "PEM", "-in", "crl", "-outform", "DER"}, false, dir);
}

Bytes OpenSSL::printCrl(ByteSpan crl) const {
    PrivateTempDir dir;
    dir.write("crl", crl);
    return runTool({"crl", "-in", "crl", "-text", "-noout", "-inform", "DER"}, false, dir);
}

std::optional<std::string> OpenSSL::_isOpenSSL() const {
    try {
        PrivateTempDir dir;
        Bytes out = runTool({"version"}, false, dir);
        return std::string(out.begin(), out.end());
    } catch (const OpenSSLException&) {
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

Bytes OpenSSL::signData(ByteSpan sodContent, ByteSpan ds, ByteSpan dsKey,
                        const std::string& passPhrase) const {
    if (signTool_.empty()) throw OpenSSLException("The SOD signing tool is not set");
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
        return dir.read("signed");
    } catch (const std::system_error& e) {
        throw OpenSSLException(e.what());
    }
}

// --- CSCA directory ---

namespace {

bool isHashName(const std::string& text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

void CAManager::toHashes() const {
    namespace fs = std::filesystem;
    std::vector<fs::path> certificates;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".cer") == 0)
            certificates.push_back(entry.path());
    }
    std::sort(certificates.begin(), certificates.end());

    // Copies written in this run, per hash. CSCAs that share a subject name
    // (key rollover) share the hash: they take the suffixes .0, .1, ... as the
    // hashed-directory lookup expects, so that no generation hides another.
    std::map<std::string, std::vector<std::string>> written;
    const fs::path scratch = fs::path(dir_) / ".kaveli-hash-copy.tmp";
    for (const auto& file : certificates) {
        const std::string path = file.string();
        std::string hash, format;
        for (std::string_view candidate : CertFormat) {
            ProgramResult r;
            try {
                r = runProgram("openssl", {"x509", "-hash", "-in", path, "-inform",
                                           std::string(candidate), "-noout"});
            } catch (const std::system_error&) {
                break;
            }
            std::string answer = trimmed(r.out);
            if (r.status == 0 && isHashName(answer)) {
                hash = answer;
                format = candidate;
                break;
            }
        }
        if (hash.empty()) {
            throw OpenSSLException("The certificate format is unknow for file: " + path +
                                   "\nor OpenSSL is not set");
        }
        ProgramResult r = runProgram("openssl", {"x509", "-in", path, "-inform", format, "-outform",
                                                 "PEM", "-out", scratch.string()});
        if (r.status != 0) {
            std::error_code ignored;
            fs::remove(scratch, ignored);
            throw OpenSSLException(r.err.empty() ? "Cannot convert " + path : r.err);
        }
        std::ifstream in(scratch, std::ios::binary);
        std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        auto& seen = written[hash];
        if (std::find(seen.begin(), seen.end(), pem) != seen.end()) {
            fs::remove(scratch);  // the same certificate delivered twice
            continue;
        }
        fs::rename(scratch, fs::path(dir_) / (hash + "." + std::to_string(seen.size())));
        seen.push_back(std::move(pem));
    }
}

}  // namespace kaveli::security
