#pragma once
// The LDS files of an eMRTD: the raw file as read from the chip and its
// decoded data elements, one class per file kind, and the factory that picks
// the class from the file's tag.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lds/DataGroupException.h"
#include "lds/DataValue.h"
#include "lds/TLVParser.h"
#include "transport/Bytes.h"
#include "transport/Singleton.h"
#include "transport/TraceLogger.h"

namespace kaveli::lds {

/// One LDS file exactly as read: header (tag byte and length field) and body
/// (the value). file() is header followed by body, the bytes that Passive
/// Authentication hashes.
class DataGroupFile {
  public:
    DataGroupFile() = default;
    DataGroupFile(Bytes header, Bytes body);
    virtual ~DataGroupFile() = default;
    DataGroupFile(const DataGroupFile&) = default;
    DataGroupFile& operator=(const DataGroupFile&) = default;
    DataGroupFile(DataGroupFile&&) = default;
    DataGroupFile& operator=(DataGroupFile&&) = default;

    /// The TAG form of the file ("61", "75"); empty until a header is set.
    const std::string& tag() const { return tag_; }
    void setTag(std::string tag) { tag_ = std::move(tag); }
    const Bytes& header() const { return header_; }
    /// A non-empty header also sets the tag from its first byte (LookupError
    /// when that byte is no LDS file tag).
    void setHeader(Bytes header);
    const Bytes& body() const { return body_; }
    void setBody(Bytes body) { body_ = std::move(body); }
    /// Header followed by body.
    Bytes file() const;

    /// Trace form: tag, header hex and body size; never the body itself.
    std::string toString() const;

  private:
    std::string tag_;
    Bytes header_;
    Bytes body_;
};

/// A decoded LDS file: the raw file plus an ordered map from tag text to
/// decoded value, built from the body by parse(). Tag rule (BER): a byte
/// whose five low bits are all set starts a multi-byte tag ("5F1F", "7F61"),
/// which goes on while bit 8 is set; any other byte is a one-byte tag ("5C",
/// "6F", "A1").
class DataGroup : public TLVParser, public DataGroupFile {
  public:
    DataGroup();
    explicit DataGroup(const DataGroupFile& file);

    /// Generic decoding: the TLV walk of the body, then "5C" (the tag list)
    /// turned into a sequence of tag texts. A value cut short by the end of
    /// the body is an error here. Errors become DataGroupException.
    DataGroup& parse() override;

    /// Trace form: name, tag, header and the decoded keys; no values.
    std::string toString() const;

  protected:
    std::string _getTag() override;
    /// The generic decoding without the DataGroupException wrapping.
    void parseGeneric();
    /// A tag and its complete value at the position; a value cut short is an error.
    std::pair<std::string, Bytes> readElement();
    /// A tag and its length at the position, checking the value fits the data.
    std::pair<std::string, std::size_t> readTemplateHeader();
    /// Runs a decoder, turning every TLV/length error into DataGroupException.
    template <class F>
    void decodeWith(F&& decode);
};

/// EF.COM: "5F01" LDS version, "5F36" Unicode version, "5C" data-group tags.
class Com : public DataGroup {
  public:
    using DataGroup::DataGroup;
};

/// DG1: the MRZ under "5F1F", split into its fields by layout (TD1, TD2, TD3).
class DataGroup1 : public DataGroup {
  public:
    using DataGroup::DataGroup;
    DataGroup1& parse() override;
};

/// The image types a face record may hold, as `imageType` names them.
inline constexpr const char* IMAGE_JPEG = "JPEG";
inline constexpr const char* IMAGE_JPEG2000 = "JPEG 2000";
/// The type of an image by its signature: IMAGE_JPEG, IMAGE_JPEG2000 (JP2
/// file or bare codestream), or no value.
std::optional<std::string> imageType(ByteSpan image);

/// DG2 (DG3, DG4): "02" the instance count, then one map per biometric
/// information template, in order, under "A1", "A2"... (each template's own
/// header is A1), holding the header elements as hex text, "meta" (the
/// decoded face record header) and "5F2E"/"7F2E" (the image, ended by the
/// record's own lengths).
class DataGroup2 : public DataGroup {
  public:
    using DataGroup::DataGroup;
    DataGroup2& parse() override;
};
class DataGroup3 : public DataGroup2 {
  public:
    using DataGroup2::DataGroup2;
};
class DataGroup4 : public DataGroup2 {
  public:
    using DataGroup2::DataGroup2;
};

/// DG5 to DG10: "02" the count, then the counted values as a sequence under
/// the tag of the last element read.
class DataGroup5 : public DataGroup {
  public:
    using DataGroup::DataGroup;
    DataGroup5& parse() override;
};
class DataGroup6 : public DataGroup5 {
  public:
    using DataGroup5::DataGroup5;
};
class DataGroup7 : public DataGroup5 {
  public:
    using DataGroup5::DataGroup5;
};
class DataGroup8 : public DataGroup5 {
  public:
    using DataGroup5::DataGroup5;
};
class DataGroup9 : public DataGroup5 {
  public:
    using DataGroup5::DataGroup5;
};
class DataGroup10 : public DataGroup5 {
  public:
    using DataGroup5::DataGroup5;
};

/// DG11: generic, then "5F2B" (4 BCD bytes) as its 8-digit text.
class DataGroup11 : public DataGroup {
  public:
    using DataGroup::DataGroup;
    DataGroup11& parse() override;
};

/// DG12: generic, then "5F26" (4 bytes) and "5F55" (7 bytes) as digit text.
class DataGroup12 : public DataGroup {
  public:
    using DataGroup::DataGroup;
    DataGroup12& parse() override;
};

class DataGroup13 : public DataGroup {
  public:
    using DataGroup::DataGroup;
};

/// Files used through their bytes only: the map stays empty.
class DataGroup14 : public DataGroup {
  public:
    using DataGroup::DataGroup;
    DataGroup14& parse() override;
};
class DataGroup15 : public DataGroup {
  public:
    using DataGroup::DataGroup;
    DataGroup15& parse() override;
};

/// DG16: "02" the count, then each person-to-notify template as a map of
/// its elements under its index ("0", "1"...).
class DataGroup16 : public DataGroup {
  public:
    using DataGroup::DataGroup;
    DataGroup16& parse() override;
};

class SOD : public DataGroup {
  public:
    using DataGroup::DataGroup;
    SOD& parse() override;
};

class CardAccess : public DataGroup {
  public:
    using DataGroup::DataGroup;
    CardAccess& parse() override;
};

/// Builds the class named by toClass(file tag) and decodes it. A decoding
/// failure is traced as "Parsing failed: <message>" under the source
/// toDG(tag) and the object is returned anyway (its bytes are intact); only a
/// tag unknown to the identifier table (LookupError) escapes.
/// Trace source "DataGroup".
class DataGroupFactory : public Singleton<DataGroupFactory>, public TraceLogger {
  public:
    std::shared_ptr<DataGroup> create(const DataGroupFile& file) const;

    /// The one instance is shared by every request thread, so its listener
    /// list is guarded: register and unregister through the factory itself.
    ListenerId registerListener(TraceListener listener);
    void unregisterListener(ListenerId id);

  private:
    friend class Singleton<DataGroupFactory>;
    DataGroupFactory() : TraceLogger("DataGroup") {}
    void initialise() {}
    /// Logs through a copy of the listener list taken under the lock, so a
    /// listener may itself register or unregister.
    void trace(const std::string& message, const std::string& source) const;

    mutable std::mutex mutex_;
};
}  // namespace kaveli::lds
