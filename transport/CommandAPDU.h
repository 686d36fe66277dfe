#pragma once
// A short command APDU held as seven hex-text fields.

#include <string>

#include "transport/Bytes.h"

namespace kaveli {

/// Command record: CLA INS P1 P2 Lc Data Le as hex text; an empty field is absent.
/// Lc is not computed here: the caller writes it.
class CommandAPDU {
  public:
    CommandAPDU() = default;
    CommandAPDU(std::string cla, std::string ins, std::string p1, std::string p2,
                std::string lc = "", std::string data = "", std::string le = "");

    const std::string& getCla() const { return cla_; }
    const std::string& getIns() const { return ins_; }
    const std::string& getP1() const { return p1_; }
    const std::string& getP2() const { return p2_; }
    const std::string& getLc() const { return lc_; }
    const std::string& getData() const { return data_; }
    const std::string& getLe() const { return le_; }
    void setCla(std::string v) { cla_ = std::move(v); }
    void setIns(std::string v) { ins_ = std::move(v); }
    void setP1(std::string v) { p1_ = std::move(v); }
    void setP2(std::string v) { p2_ = std::move(v); }
    void setLc(std::string v) { lc_ = std::move(v); }
    void setData(std::string v) { data_ = std::move(v); }
    void setLe(std::string v) { le_ = std::move(v); }

    /// The fields concatenated in order, empty ones skipped.
    std::string getHexRepAPDU() const;
    Bytes getBinAPDU() const;
    HexList getHexListAPDU() const;
    /// Trace form: "> CLA INS P1 P2 Lc [Data] Le", blanks of empty fields kept.
    std::string toString() const;

  private:
    std::string cla_, ins_, p1_, p2_, lc_, data_, le_;
};

}  // namespace kaveli
