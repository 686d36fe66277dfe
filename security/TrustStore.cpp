/*
 * Builds a store of trusted CA certificates and revocation lists, then decides whether the signer
 * of CMS data, or a single certificate, chains to it. Certificates from directories and master
 * lists all pass through addCsca, which changes the OpenSSL store without a lock, so loading them
 * must finish before verifications run on other threads. CRLs take another path: they gather in
 * CrlSource and are published as a finished set, which a verification takes once, after
 * refreshCrls has had its chance to replace it. CMS input is judged in two steps: verifiedSigners
 * proves the signature with the certificate found for each signer, and verify then checks that
 * certificate's chain.
 */
#include "security/TrustStore.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "lds/BerTlv.h"
#include "security/X509Chain.h"

namespace kaveli::security {

namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using CrlPtr = OpenSslPtr<X509_CRL, X509_CRL_free>;
using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using TimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;
// Releases one reference to each CRL as well as the stack itself, so whoever pushes a CRL must
// first take a reference for the stack.
void freeCrlStack(STACK_OF(X509_CRL) * crls) {
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
}
using CrlStackPtr = OpenSslPtr<STACK_OF(X509_CRL), freeCrlStack>;

// id-icao-cscaMasterList (ICAO Doc 9303 Part 12).
constexpr const char* kMasterListType = "2.23.136.1.1.2";
// These are whole identifier octets with the constructed bit included: SEQUENCE is 0x10 | 0x20 =
// 0x30 and SET is 0x11 | 0x20 = 0x31. They are compared with tagCode() as they stand.
constexpr std::uint32_t kSequence = 0x30;
constexpr std::uint32_t kSet = 0x31;
constexpr std::uint32_t kInteger = 0x02;

// The BIO reads straight from `data` without copying it, so the bytes must outlive the returned
// handle.
BioPtr memoryBio(ByteSpan data) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) throw TrustStoreException("Cannot allocate a memory buffer");
    return bio;
}

// The marker is searched for anywhere, not just at the start, because PEM files may carry
// explanatory text before the first block.
bool looksLikePem(ByteSpan data) {
    static const std::string marker = "-----BEGIN ";
    return std::search(data.begin(), data.end(), marker.begin(), marker.end()) != data.end();
}

// Every object of a PEM file (one or more), or the one object that a DER
// file holds exactly.
template <typename Ptr, typename T = typename Ptr::element_type>
std::vector<Ptr> readObjects(ByteSpan data, T* (*fromPem)(BIO*, T**, pem_password_cb*, void*),
                             T* (*fromDer)(T**, const unsigned char**, long), const char* what) {
    // OpenSSL's error queue belongs to the thread. It is emptied before and after parsing so that
    // neither stale errors nor the ones caused here are taken for those of another call.
    ERR_clear_error();
    std::vector<Ptr> objects;
    if (looksLikePem(data)) {
        BioPtr bio = memoryBio(data);
        // The PEM reader returns null once it finds no further block, which also leaves a "no
        // start line" error in the queue; the clearing after the branches removes it.
        while (T* object = fromPem(bio.get(), nullptr, nullptr, nullptr)) {
            objects.emplace_back(object);
        }
    } else {
        const unsigned char* p = data.data();
        Ptr object(fromDer(nullptr, &p, static_cast<long>(data.size())));
        // The DER parser moves `p` just past the object it read. For a 904-byte file whose
        // certificate takes 900 bytes, `p` stops 4 bytes short of the end, nothing is stored, and
        // the file is refused below.
        if (object && p == data.data() + data.size()) objects.push_back(std::move(object));
    }
    ERR_clear_error();
    // Callers can rely on at least one object: an empty result is an error, never an empty vector.
    if (objects.empty()) throw TrustStoreException(std::string("No ") + what + " could be read");
    return objects;
}

std::vector<X509Ptr> readCertificates(ByteSpan data) {
    return readObjects<X509Ptr>(data, PEM_read_bio_X509, d2i_X509, "certificate");
}

std::vector<CrlPtr> readCrls(ByteSpan data) {
    return readObjects<CrlPtr>(data, PEM_read_bio_X509_CRL, d2i_X509_CRL, "revocation list");
}

/// The regular files of `dir` in name order.
std::vector<std::filesystem::path> filesOf(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) throw TrustStoreException("Cannot list " + dir.string() + ": " + error.message());
    std::vector<std::filesystem::path> files;
    for (const auto& entry : it) {
        // The error_code overload keeps an entry whose type cannot be determined from ending the
        // listing; it counts as not regular and is left out.
        if (entry.is_regular_file(error)) files.push_back(entry.path());
    }
    // Directory iteration has no specified order. Sorting makes the load order repeatable and lets
    // two stamp lists be compared element by element.
    std::sort(files.begin(), files.end());
    return files;
}

// Applies `add` to every regular file of `dir` in name order; returns the
// sum of what it added. A file that fails is reported and skipped.
template <typename Add>
std::size_t forEachFile(const std::filesystem::path& dir, const SkippedFile& skipped, Add add) {
    std::size_t added = 0;
    // The listing happens outside the try block, so a directory that cannot be listed fails the
    // whole call, while a bad file costs only itself.
    for (const auto& file : filesOf(dir)) {
        try {
            added += add(readTrustFile(file));
        } catch (const std::exception& e) {
            if (skipped) skipped(file.string(), e.what());
        }
    }
    return added;
}

/// What a directory's files were when last read: a change of any shows.
struct FileStamp {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time;
    // Compares path, size and time together, so a file that is added, removed, renamed, resized or
    // rewritten with a new time makes the stamp lists differ.
    bool operator==(const FileStamp&) const = default;
};

std::vector<FileStamp> stampsOf(const std::filesystem::path& dir) {
    std::vector<FileStamp> stamps;
    for (const auto& file : filesOf(dir)) {
        // A file that vanishes after the listing does not throw here: the calls return their error
        // values for size and time, and such a stamp differs from the one taken when the file was
        // readable.
        std::error_code error;
        FileStamp stamp{file.string(), std::filesystem::file_size(file, error), {}};
        stamp.time = std::filesystem::last_write_time(file, error);
        stamps.push_back(std::move(stamp));
    }
    return stamps;
}

std::string nameText(const X509_NAME* name) {
    // X509_NAME_oneline cuts a long name to fit the buffer and terminates it. The text goes only
    // into messages; issuers are compared with X509_NAME_cmp instead.
    char text[256] = {};
    X509_NAME_oneline(name, text, sizeof text);
    return text;
}

// The signer certificate of each SignerInfo, after the signature of every
// one verified with it; the content goes to `content` when asked.
CertStackPtr verifiedSigners(CMS_ContentInfo* cms, Bytes* content) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) throw TrustStoreException("Cannot allocate a memory buffer");
    // Only the signature and the digest of the content are proven here. CMS_NO_SIGNER_CERT_VERIFY
    // leaves the chain unchecked, which is why no store is passed and why callers must still run
    // verify on each returned certificate. CMS_BINARY keeps the content bytes from being converted
    // as text.
    if (CMS_verify(cms, nullptr, nullptr, nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        ERR_clear_error();
        throw TrustStoreException("The signature of the signed data does not verify");
    }
    if (content != nullptr) {
        char* data = nullptr;
        // `data` points into the buffer owned by `out`, so the content is copied before that BIO
        // is released on return.
        const long size = BIO_get_mem_data(out.get(), &data);
        content->assign(data, data + (size > 0 ? size : 0));
    }
    // CMS_verify matched each SignerInfo's sid to its certificate.
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    if (signers == nullptr || sk_X509_num(signers) == 0) {
        // The stack from CMS_get0_signers is the caller's to free, but its certificates still
        // belong to `cms`. Hence sk_X509_free, which leaves the elements alone, rather than the
        // pop_free variant.
        sk_X509_free(signers);
        throw TrustStoreException("The signed data names no signer certificate");
    }
    CertStackPtr owned(sk_X509_new_null());
    for (int i = 0; i < sk_X509_num(signers); ++i) {
        X509* cert = sk_X509_value(signers, i);
        // CertStackPtr releases each element, so each needs a reference of its own. It also lets
        // the result outlive `cms`.
        X509_up_ref(cert);
        sk_X509_push(owned.get(), cert);
    }
    sk_X509_free(signers);
    return owned;
}

CmsPtr readCms(ByteSpan der) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (!cms) throw TrustStoreException("Cannot parse the CMS signed data");
    return cms;
}

}  // namespace

// Checks the structure strictly but looks no deeper than the tag of each entry; whether an entry
// is a usable CA certificate is left to addCsca. For example, 30 07 02 01 00 31 02 30 00 is a
// SEQUENCE of 7 bytes holding version 0 and a SET with one entry, and yields the two bytes 30 00.
// An empty SET yields an empty vector.
std::vector<Bytes> parseCscaMasterList(ByteSpan content) {
    try {
        lds::TlvReader outer(content);
        const lds::TlvElement list = outer.next();
        if (list.tagCode() != kSequence || !outer.atEnd())
            throw TrustStoreException("A CscaMasterList is one SEQUENCE");
        lds::TlvReader fields(list.value);
        const lds::TlvElement version = fields.next();
        if (version.tagCode() != kInteger || version.value.size() != 1 || version.value[0] != 0)
            throw TrustStoreException("The CscaMasterList version must be 0");
        const lds::TlvElement certList = fields.next();
        if (certList.tagCode() != kSet || !fields.atEnd())
            throw TrustStoreException("The CscaMasterList certList must be a SET");
        std::vector<Bytes> certs;
        lds::TlvReader items(certList.value);
        while (!items.atEnd()) {
            const lds::TlvElement cert = items.next();
            if (cert.tagCode() != kSequence)
                throw TrustStoreException("A certList entry is not a certificate");
            // The full encoding is kept, tag and length included, because addCsca later parses
            // each entry as a DER object of its own.
            certs.emplace_back(cert.encoded.begin(), cert.encoded.end());
        }
        return certs;
    } catch (const lds::BerTlvException& e) {
        throw TrustStoreException(std::string("Malformed CscaMasterList: ") + e.what());
    }
}

Bytes readTrustFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TrustStoreException("Cannot open the file");
    // Read no further than the limit, whatever size the file claims.
    Bytes data;
    // The one extra byte tells a file at the limit from a larger one. A file of exactly 16777216
    // bytes gives that count and passes; a longer one fills all 16777217 bytes and is refused.
    data.resize(static_cast<std::size_t>(kMaxTrustFileBytes) + 1);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Reaching the end before the buffer is full sets eofbit and failbit, which is the normal case
    // here, so only badbit counts as a read error.
    if (in.bad()) throw TrustStoreException("Cannot read the file");
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxTrustFileBytes) {
        throw TrustStoreException("The file is larger than " +
                                  std::to_string(kMaxTrustFileBytes >> 20) + " MiB");
    }
    return data;
}

/// The CRLs one verification uses, taken whole.
struct TrustStore::Crls {
    CrlStackPtr stack{sk_X509_CRL_new_null()};
    // One copied name per CRL, in stack order and with repeats; verify searches it to learn
    // whether the issuer of a certificate has a CRL.
    std::vector<NamePtr> issuers;
};

/// Where the CRLs come from, and what a refresh compares.
struct TrustStore::CrlSource {
    std::mutex mutex;  // one refresh at a time
    std::mutex publishedMutex;
    std::shared_ptr<const Crls> published;
    std::vector<CrlPtr> added;  // one by one
    std::filesystem::path dir;  // none when empty
    SkippedFile skipped;
    // Called while `mutex` is held, so the callback must not add CRLs to this store or verify with
    // it. crlCount is fine, since it needs only `publishedMutex`.
    CrlsReread reread;
    std::vector<CrlPtr> fromDir;
    std::vector<FileStamp> stamps;
    // The first nextUpdate still to come among the directory's CRLs, and its issuer.
    std::optional<std::pair<std::time_t, std::string>> nextStale;
    std::chrono::system_clock::time_point lastLook;

    /// Reads the directory anew; throws TrustStoreException when it cannot be listed.
    void readDirectory(std::chrono::system_clock::time_point now) {
        // The stamps are taken before the contents. If a file changes between the two, the older
        // stamp is the one kept, and the next look sees a difference and reads again; the other
        // order could miss that change.
        std::vector<FileStamp> newStamps = stampsOf(dir);
        std::vector<CrlPtr> read;
        forEachFile(dir, skipped, [&](const Bytes& data) {
            std::vector<CrlPtr> crls = readCrls(data);
            const std::size_t count = crls.size();
            for (auto& crl : crls) read.push_back(std::move(crl));
            return count;
        });
        const std::time_t at = std::chrono::system_clock::to_time_t(now);
        // Differences are measured from the caller's `now` rather than the system clock, so the
        // stored deadline agrees with the time refreshCrls compares it with.
        const TimePtr reference(ASN1_TIME_set(nullptr, at));
        nextStale.reset();
        for (const auto& crl : read) {
            // nextUpdate is optional in a CRL. One without it, or with a time that cannot be
            // compared, sets no deadline and is reread only when the files change.
            const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
            int days = 0;
            int seconds = 0;
            if (next == nullptr || !reference ||
                ASN1_TIME_diff(&days, &seconds, reference.get(), next) != 1)
                continue;
            // ASN1_TIME_diff splits the distance into days and seconds, both negative or zero when
            // `next` is not later. One day and 3600 seconds give 90000; minus one day gives -86400
            // and is passed over.
            const std::int64_t ahead = std::int64_t{days} * 86400 + seconds;
            // One already past is what the files say now: only one still to
            // come is a reason to read them again.
            if (ahead <= 0) continue;
            const std::time_t when = at + static_cast<std::time_t>(ahead);
            // Keeps the earliest deadline, since that is the first moment at which a reread could
            // be due.
            if (!nextStale || when < nextStale->first)
                nextStale.emplace(when, nameText(X509_CRL_get_issuer(crl.get())));
        }
        ERR_clear_error();
        // The held CRLs and stamps are replaced only now, so a listing that throws earlier leaves
        // both as they were.
        fromDir = std::move(read);
        stamps = std::move(newStamps);
    }
};

TrustStore::TrustStore() : store_(X509_STORE_new()), crlSource_(std::make_unique<CrlSource>()) {
    // Partial chains let a chain end at any certificate in the store; without the flag OpenSSL
    // would insist on going on to a self-signed root, and a link certificate signed by another key
    // could not serve as an anchor.
    if (!store_) throw TrustStoreException("Cannot create the certificate store");
    // Every CSCA loaded is a trust anchor, link certificates included.
    X509_STORE_set_flags(store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // Publishes an empty set, so crls() has something to hand out before any CRL is loaded.
    publishCrls();
}

// The destructor and the moves are defined here because unique_ptr needs the complete CrlSource to
// delete it, and the header only declares that type. The mutexes sit behind that pointer, which is
// what lets the store be moved at all.
TrustStore::~TrustStore() = default;
TrustStore::TrustStore(TrustStore&&) noexcept = default;
TrustStore& TrustStore::operator=(TrustStore&&) noexcept = default;

// Called with crlSource_->mutex held (or before the store is shared).
void TrustStore::publishCrls() const {
    auto crls = std::make_shared<Crls>();
    if (!crls->stack) throw TrustStoreException("Cannot allocate the CRL list");
    for (const auto* list : {&crlSource_->added, &crlSource_->fromDir}) {
        for (const auto& crl : *list) {
            // The CRL objects are shared between the source lists and each published set, not
            // copied; this reference is the one the stack gives back when the set is destroyed.
            X509_CRL_up_ref(crl.get());
            sk_X509_CRL_push(crls->stack.get(), crl.get());
            crls->issuers.emplace_back(X509_NAME_dup(X509_CRL_get_issuer(crl.get())));
        }
    }
    std::shared_ptr<const Crls> published = std::move(crls);
    std::lock_guard lock(crlSource_->publishedMutex);
    // After the swap the local pointer holds the previous set. It is declared before the lock and
    // so destroyed after it, which keeps the freeing of a large old set outside the locked
    // section.
    crlSource_->published.swap(published);
}

std::shared_ptr<const TrustStore::Crls> TrustStore::crls() const {
    std::lock_guard lock(crlSource_->publishedMutex);
    // The returned copy shares ownership, so a set stays alive for a verification in progress even
    // after a refresh has replaced it.
    return crlSource_->published;
}

std::size_t TrustStore::crlCount() const {
    return static_cast<std::size_t>(sk_X509_CRL_num(crls()->stack.get()));
}

std::optional<std::string> TrustStore::refreshCrls(
    std::chrono::system_clock::time_point now) const {
    CrlSource& source = *crlSource_;
    // Another verification may be looking already: this one goes on.
    std::unique_lock lock(source.mutex, std::try_to_lock);
    if (!lock || source.dir.empty() || now - source.lastLook < kCrlCheckInterval)
        return std::nullopt;
    // Recorded before anything that can fail, so a directory that cannot be read is tried again
    // once per interval and not on each verification. After a look at 12:00:00, a call at 12:00:59
    // returns at once and one at 12:01:00 looks again.
    source.lastLook = now;
    std::string reason;
    try {
        // File changes are tested before the deadline, so when both apply the reason given is the
        // change. With neither, only the listing and the stamps were read, and no CRL was parsed.
        if (stampsOf(source.dir) != source.stamps) {
            reason = "the files of " + source.dir.string() + " changed";
        } else if (source.nextStale &&
                   std::chrono::system_clock::to_time_t(now) >= source.nextStale->first) {
            reason = "the CRL of " + source.nextStale->second + " passed its nextUpdate";
        } else {
            return std::nullopt;
        }
        source.readDirectory(now);
    } catch (const std::exception& e) {
        // The CRLs held stay: revocations known are not dropped for a
        // directory that cannot be read just now.
        reason += (reason.empty() ? "" : "; ") + std::string("kept the CRLs held: ") + e.what();
        if (source.reread) source.reread(reason, crlCount());
        return reason;
    }
    // Publishing comes before the callback so that crlCount() reports the new set.
    publishCrls();
    if (source.reread) source.reread(reason, crlCount());
    return reason;
}

void TrustStore::addCsca(ByteSpan certificate) {
    std::vector<X509Ptr> certs = readCertificates(certificate);
    // The whole input is checked before any of it is added, so a PEM bundle with one certificate
    // that is no CA adds nothing.
    for (auto& cert : certs) {
        // A certificate that is no CA would let anything it signed pass.
        if (X509_check_ca(cert.get()) == 0)
            throw TrustStoreException("The certificate is not a CA certificate");
    }
    for (auto& cert : certs) {
        // The same CSCA from a directory and a master list counts once.
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(cert.get(), EVP_sha256(), md, &length) != 1)
            throw TrustStoreException("Cannot fingerprint the certificate");
        // insert reports false for a fingerprint already present; the certificate is then passed
        // over without an error and without being counted.
        if (!known_.insert(Bytes(md, md + length)).second) continue;
        // The store takes its own reference, so `cert` may be released when `certs` goes out of
        // scope.
        if (X509_STORE_add_cert(store_.get(), cert.get()) != 1) {
            ERR_clear_error();
            throw TrustStoreException("Cannot add the certificate to the store");
        }
        ++cscaCount_;
    }
}

// Parsing comes before the lock, so bad input throws with nothing changed and the lock is held
// only to append and publish. These CRLs are kept apart from the directory's and survive each
// reread.
void TrustStore::addCrl(ByteSpan crl) {
    std::vector<CrlPtr> crls = readCrls(crl);
    std::lock_guard lock(crlSource_->mutex);
    for (auto& one : crls) crlSource_->added.push_back(std::move(one));
    publishCrls();
}

std::size_t TrustStore::addCscaDirectory(const std::filesystem::path& dir,
                                         const SkippedFile& skipped) {
    return forEachFile(dir, skipped, [&](const Bytes& data) {
        // The difference in the count, not the number of certificates in the file, is what gets
        // reported. With 5 held, a bundle of three that repeats one of them brings the count to 7
        // and returns 2.
        const std::size_t before = cscaCount_;
        addCsca(data);
        return cscaCount_ - before;
    });
}

std::size_t TrustStore::addCrlDirectory(const std::filesystem::path& dir,
                                        const SkippedFile& skipped, CrlsReread reread) {
    std::lock_guard lock(crlSource_->mutex);
    CrlSource& source = *crlSource_;
    source.dir = dir;
    source.skipped = skipped;
    source.reread = std::move(reread);
    // Loading counts as a look, so the first refresh is due one full interval later.
    source.lastLook = std::chrono::system_clock::now();
    try {
        source.readDirectory(source.lastLook);
    } catch (...) {
        // An empty `dir` is what refreshCrls takes as "no directory", so a failed first load
        // leaves no rereading behind.
        source.dir.clear();
        throw;
    }
    publishCrls();
    return source.fromDir.size();
}

std::size_t TrustStore::addMasterList(ByteSpan signedData) {
    CmsPtr cms = readCms(signedData);
    char type[80] = {};
    const ASN1_OBJECT* contentType = CMS_get0_eContentType(cms.get());
    // The last argument asks for the dotted number instead of a name, so the comparison does not
    // depend on which names OpenSSL has registered.
    if (contentType == nullptr || OBJ_obj2txt(type, sizeof type, contentType, 1) <= 0 ||
        std::string(type) != kMasterListType) {
        throw TrustStoreException("The signed data is not a CSCA Master List");
    }
    Bytes content;
    // The content is parsed only after this call has verified the signature over it.
    CertStackPtr signers = verifiedSigners(cms.get(), &content);
    const std::vector<Bytes> entries = parseCscaMasterList(content);

    // The list vouches for itself only through a CSCA it carries: its signer
    // must chain to one of them.
    TrustStore own;
    for (const Bytes& entry : entries) {
        try {
            own.addCsca(entry);
        } catch (const TrustStoreException&) {
            // An entry that is no CA certificate is not trusted; the others are.
        }
    }
    // Certificates carried in the CMS serve only as possible links between the signer and an
    // anchor; they are never anchors themselves. The stack may be null when there are none, which
    // the chain check accepts.
    CertStackPtr carried(CMS_get1_certs(cms.get()));
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        const TrustVerdict verdict = own.verify(sk_X509_value(signers.get(), i), carried.get());
        if (!verdict.trusted) {
            throw TrustStoreException(
                "The master list signer does not chain to a CSCA of the list: " + verdict.reason);
        }
    }
    // This store is touched only after every signer has passed, so a refused list adds nothing.
    // Entries already held are left out of the returned count.
    const std::size_t before = cscaCount_;
    for (const Bytes& entry : entries) {
        try {
            addCsca(entry);
        } catch (const TrustStoreException&) {
        }
    }
    return cscaCount_ - before;
}

TrustVerdict TrustStore::verify(X509* cert, STACK_OF(X509) * untrusted) const {
    // The signer signs documents: a key usage that excludes that is refused.
    if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) {
        // Reached only when the key usage extension is present and lacks the bit. A certificate
        // without the extension places no limit on its key and goes on to the chain check.
        return {false, "The key usage of the signer does not allow digital signatures"};
    }
    // Revocation is checked where the issuer's CRL is loaded; OpenSSL would
    // otherwise refuse every chain of a CSCA that publishes none here.
    refreshCrls(std::chrono::system_clock::now());
    // Taken once, so the issuer names searched below and the stack given to the verifier belong to
    // the same set even if another thread publishes in between.
    const std::shared_ptr<const Crls> crls = this->crls();
    unsigned long flags = 0;
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    for (const auto& name : crls->issuers) {
        // This flag checks revocation for the end certificate only, not for the CAs above it.
        // OpenSSL then also refuses a CRL past its nextUpdate, which is why that time prompts a
        // reread.
        if (X509_NAME_cmp(name.get(), issuer) == 0) flags |= X509_V_FLAG_CRL_CHECK;
    }
    TrustVerdict verdict;
    verdict.trusted =
        verifyChain(cert, store_.get(), untrusted, verdict.reason, flags, crls->stack.get());
    return verdict;
}

// Each signer has to pass, and the first refusal is returned with its reason. Structural and
// signature faults become an untrusted verdict instead of an exception; other exception types pass
// through to the caller.
TrustVerdict TrustStore::verifySigner(ByteSpan signedData) const {
    try {
        CmsPtr cms = readCms(signedData);
        CertStackPtr signers = verifiedSigners(cms.get(), nullptr);
        CertStackPtr carried(CMS_get1_certs(cms.get()));
        for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
            TrustVerdict verdict = verify(sk_X509_value(signers.get(), i), carried.get());
            if (!verdict.trusted) return verdict;
        }
        return {true, ""};
    } catch (const TrustStoreException& e) {
        return {false, e.what()};
    }
}

TrustVerdict TrustStore::verifyCertificate(ByteSpan certificate) const {
    try {
        std::vector<X509Ptr> certs = readCertificates(certificate);
        if (certs.size() != 1) return {false, "Expected exactly one certificate"};
        // With no untrusted certificates to build from, the issuer has to be in the store itself.
        return verify(certs.front().get(), nullptr);
    } catch (const TrustStoreException& e) {
        return {false, e.what()};
    }
}

}  // namespace kaveli::security
