#pragma once
// The error codes every façade answer (and kaveli-read's JSON) carries in
// "errorCode".

namespace kaveli::answer {

enum KAVELI_ERROR_CODE : int {
    KAVELI_SUCCESS = 0,
    KAVELI_INIT_ERROR = 101,  // answered by no operation
    KAVELI_GET_READER_ERROR = 102,
    KAVELI_IS_CARD_AVAILABLE_ERROR = 103,
    KAVELI_GET_QRCODE_ERROR = 104,
    KAVELI_GET_CCCDNUMBER_ERROR = 105,
    KAVELI_PROCESS_ERROR = 106,
    KAVELI_GET_FULL_INFOR_ERROR = 107,  // also getPersonalInfor
    KAVELI_GET_CHIP_AUTHENTICATION_ERROR = 108,
    KAVELI_GET_SOD_ERROR = 109,
    KAVELI_GET_VERIFY_DG_ERROR = 110,
    KAVELI_GET_CHIP_INFOR_ERROR = 111,
    KAVELI_GET_PERSONAL_INFOR_ERROR = 112,  // answered by no operation
    KAVELI_POWER_QR_ERROR = 113,
    KAVELI_LED_RGB_ERROR = 114,
    KAVELI_GET_SERIAL_NUMBER_ERROR = 115,
    KAVELI_GET_FIRMWARE_VER_ERROR = 116,
    // powerNFC; the next free code after the box operations.
    KAVELI_POWER_NFC_ERROR = 117,
    // getEvidence
    KAVELI_GET_EVIDENCE_ERROR = 118,
};

}  // namespace kaveli::answer
