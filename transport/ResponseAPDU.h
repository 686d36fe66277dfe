#pragma once
// A response APDU: data bytes and the two status bytes.

#include <string>

#include "transport/Bytes.h"

namespace kaveli {

/// Response record: data (possibly empty), SW1, SW2.
class ResponseAPDU {
  public:
    ResponseAPDU() = default;
    ResponseAPDU(Bytes res, int sw1, int sw2) : res_(std::move(res)), sw1_(sw1), sw2_(sw2) {}

    const Bytes& getRes() const { return res_; }
    int getSW1() const { return sw1_; }
    int getSW2() const { return sw2_; }
    void setRes(Bytes v) { res_ = std::move(v); }
    void setSW1(int v) { sw1_ = v; }
    void setSW2(int v) { sw2_ = v; }

    /// Data followed by SW1 SW2.
    Bytes getBinAPDU() const;
    std::string getHexRepAPDU() const;
    HexList getHexListAPDU() const;
    /// Trace form: "< [DATA] SW1 SW2".
    std::string toString() const;

  private:
    Bytes res_;
    int sw1_ = 0;
    int sw2_ = 0;
};

}  // namespace kaveli
