// The scanner protocol's records and constants, as the module and a source manager exchange them:
// protocol version 1.7 layouts (records packed on 2-byte boundaries), with the pointer-size fields
// (handles, memory references) of the 64-bit Linux ABI, plus the callback registration record of
// the later protocol, by which sources on Linux announce their notifications.
//
// Plain C layouts only, so that a source manager written in C or C++ can include this header too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalders::twain {

using TW_UINT8 = uint8_t;
using TW_INT16 = int16_t;
using TW_UINT16 = uint16_t;
using TW_INT32 = int32_t;
using TW_UINT32 = uint32_t;
using TW_BOOL = uint16_t;
using TW_HANDLE = void *;
using TW_MEMREF = void *;

#pragma pack(push, 2)

struct TW_FIX32 {
  TW_INT16 Whole;  // integer part
  TW_UINT16 Frac;  // fraction in units of 2^-16
};

struct TW_VERSION {
  TW_UINT16 MajorNum;
  TW_UINT16 MinorNum;
  TW_UINT16 Language;
  TW_UINT16 Country;
  char Info[34];  // NUL-terminated
};

struct TW_IDENTITY {
  TW_UINT32 Id;  // assigned by the manager
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor;
  TW_UINT16 ProtocolMinor;
  TW_UINT32 SupportedGroups;
  char Manufacturer[34];
  char ProductFamily[34];
  char ProductName[34];
};

struct TW_STATUS {
  TW_UINT16 ConditionCode;
  TW_UINT16 Reserved;
};

struct TW_USERINTERFACE {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent;
};

struct TW_CAPABILITY {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  TW_HANDLE hContainer;
};

struct TW_ONEVALUE {
  TW_UINT16 ItemType;
  TW_UINT32 Item;
};

struct TW_EVENT {
  TW_MEMREF pEvent;
  TW_UINT16 TWMessage;
};

struct TW_IMAGEINFO {
  TW_FIX32 XResolution;
  TW_FIX32 YResolution;
  TW_INT32 ImageWidth;
  TW_INT32 ImageLength;
  TW_INT16 SamplesPerPixel;
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
};

struct TW_SETUPMEMXFER {
  TW_UINT32 MinBufSize;
  TW_UINT32 MaxBufSize;
  TW_UINT32 Preferred;
};

struct TW_MEMORY {
  TW_UINT32 Flags;
  TW_UINT32 Length;
  TW_MEMREF TheMem;
};

struct TW_IMAGEMEMXFER {
  TW_UINT16 Compression;
  TW_UINT32 BytesPerRow;
  TW_UINT32 Columns;
  TW_UINT32 Rows;
  TW_UINT32 XOffset;
  TW_UINT32 YOffset;
  TW_UINT32 BytesWritten;
  TW_MEMORY Memory;
};

struct TW_PENDINGXFERS {
  TW_UINT16 Count;
  TW_UINT32 Reserved;
};

struct TW_ELEMENT8 {
  TW_UINT8 Index;
  TW_UINT8 Channel1;
  TW_UINT8 Channel2;
  TW_UINT8 Channel3;
};

struct TW_PALETTE8 {
  TW_UINT16 NumColors;
  TW_UINT16 PaletteType;
  TW_ELEMENT8 Colors[256];
};

struct TW_CALLBACK {
  TW_MEMREF CallBackProc;  // called like the manager's entry, the notification in its message
  TW_UINT32 RefCon;
  TW_INT16 Message;
};

#pragma pack(pop)

// The manager's entry, and the notification callback a source calls with the same arguments.
extern "C" typedef TW_UINT16 DsmEntryProc(TW_IDENTITY *origin, TW_IDENTITY *destination,
                                          TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                                          TW_MEMREF data);

static_assert(sizeof(TW_FIX32) == 4, "TW_FIX32 layout");
static_assert(sizeof(TW_VERSION) == 42, "TW_VERSION layout");
static_assert(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY layout");
static_assert(offsetof(TW_IDENTITY, Version) == 4, "TW_IDENTITY layout");
static_assert(offsetof(TW_IDENTITY, ProtocolMajor) == 46, "TW_IDENTITY layout");
static_assert(offsetof(TW_IDENTITY, SupportedGroups) == 50, "TW_IDENTITY layout");
static_assert(offsetof(TW_IDENTITY, Manufacturer) == 54, "TW_IDENTITY layout");
static_assert(offsetof(TW_IDENTITY, ProductFamily) == 88, "TW_IDENTITY layout");
static_assert(offsetof(TW_IDENTITY, ProductName) == 122, "TW_IDENTITY layout");
static_assert(sizeof(TW_STATUS) == 4, "TW_STATUS layout");
static_assert(sizeof(TW_USERINTERFACE) == 4 + sizeof(void *), "TW_USERINTERFACE layout");
static_assert(offsetof(TW_USERINTERFACE, hParent) == 4, "TW_USERINTERFACE layout");
static_assert(sizeof(TW_CAPABILITY) == 4 + sizeof(void *), "TW_CAPABILITY layout");
static_assert(offsetof(TW_CAPABILITY, hContainer) == 4, "TW_CAPABILITY layout");
static_assert(sizeof(TW_ONEVALUE) == 6 && offsetof(TW_ONEVALUE, Item) == 2, "TW_ONEVALUE layout");
static_assert(sizeof(TW_EVENT) == sizeof(void *) + 2, "TW_EVENT layout");
static_assert(offsetof(TW_EVENT, TWMessage) == sizeof(void *), "TW_EVENT layout");
static_assert(sizeof(TW_IMAGEINFO) == 42, "TW_IMAGEINFO layout");
static_assert(offsetof(TW_IMAGEINFO, ImageWidth) == 8, "TW_IMAGEINFO layout");
static_assert(offsetof(TW_IMAGEINFO, SamplesPerPixel) == 16, "TW_IMAGEINFO layout");
static_assert(offsetof(TW_IMAGEINFO, BitsPerSample) == 18, "TW_IMAGEINFO layout");
static_assert(offsetof(TW_IMAGEINFO, BitsPerPixel) == 34, "TW_IMAGEINFO layout");
static_assert(offsetof(TW_IMAGEINFO, Planar) == 36, "TW_IMAGEINFO layout");
static_assert(offsetof(TW_IMAGEINFO, PixelType) == 38, "TW_IMAGEINFO layout");
static_assert(offsetof(TW_IMAGEINFO, Compression) == 40, "TW_IMAGEINFO layout");
static_assert(sizeof(TW_SETUPMEMXFER) == 12, "TW_SETUPMEMXFER layout");
static_assert(sizeof(TW_MEMORY) == 8 + sizeof(void *), "TW_MEMORY layout");
static_assert(offsetof(TW_IMAGEMEMXFER, BytesPerRow) == 2, "TW_IMAGEMEMXFER layout");
static_assert(offsetof(TW_IMAGEMEMXFER, BytesWritten) == 22, "TW_IMAGEMEMXFER layout");
static_assert(offsetof(TW_IMAGEMEMXFER, Memory) == 26, "TW_IMAGEMEMXFER layout");
static_assert(sizeof(TW_IMAGEMEMXFER) == 34 + sizeof(void *), "TW_IMAGEMEMXFER layout");
static_assert(sizeof(TW_PENDINGXFERS) == 6, "TW_PENDINGXFERS layout");
static_assert(sizeof(TW_PALETTE8) == 1028, "TW_PALETTE8 layout");
static_assert(offsetof(TW_CALLBACK, RefCon) == sizeof(void *), "TW_CALLBACK layout");
static_assert(offsetof(TW_CALLBACK, Message) == sizeof(void *) + 4, "TW_CALLBACK layout");
static_assert(sizeof(TW_CALLBACK) == sizeof(void *) + 6, "TW_CALLBACK layout");

// Data groups.
constexpr TW_UINT32 DG_CONTROL = 1;
constexpr TW_UINT32 DG_IMAGE = 2;

// Data argument types.
constexpr TW_UINT16 DAT_CAPABILITY = 1;
constexpr TW_UINT16 DAT_EVENT = 2;
constexpr TW_UINT16 DAT_IDENTITY = 3;
constexpr TW_UINT16 DAT_PARENT = 4;
constexpr TW_UINT16 DAT_PENDINGXFERS = 5;
constexpr TW_UINT16 DAT_SETUPMEMXFER = 6;
constexpr TW_UINT16 DAT_STATUS = 8;
constexpr TW_UINT16 DAT_USERINTERFACE = 9;
constexpr TW_UINT16 DAT_CALLBACK = 0x0010;
constexpr TW_UINT16 DAT_IMAGEINFO = 0x0101;
constexpr TW_UINT16 DAT_IMAGEMEMXFER = 0x0103;
constexpr TW_UINT16 DAT_PALETTE8 = 0x010A;

// Messages.
constexpr TW_UINT16 MSG_GET = 1;
constexpr TW_UINT16 MSG_GETCURRENT = 2;
constexpr TW_UINT16 MSG_GETDEFAULT = 3;
constexpr TW_UINT16 MSG_SET = 6;
constexpr TW_UINT16 MSG_XFERREADY = 0x0101;
constexpr TW_UINT16 MSG_CLOSEDSREQ = 0x0102;
constexpr TW_UINT16 MSG_CLOSEDSOK = 0x0103;
constexpr TW_UINT16 MSG_OPENDSM = 0x0301;
constexpr TW_UINT16 MSG_CLOSEDSM = 0x0302;
constexpr TW_UINT16 MSG_OPENDS = 0x0401;
constexpr TW_UINT16 MSG_CLOSEDS = 0x0402;
constexpr TW_UINT16 MSG_USERSELECT = 0x0403;
constexpr TW_UINT16 MSG_DISABLEDS = 0x0501;
constexpr TW_UINT16 MSG_ENABLEDS = 0x0502;
constexpr TW_UINT16 MSG_PROCESSEVENT = 0x0601;
constexpr TW_UINT16 MSG_ENDXFER = 0x0701;
constexpr TW_UINT16 MSG_RESET = 0x0702;
constexpr TW_UINT16 MSG_REGISTER_CALLBACK = 0x0902;

// Return codes.
constexpr TW_UINT16 TWRC_SUCCESS = 0;
constexpr TW_UINT16 TWRC_FAILURE = 1;
constexpr TW_UINT16 TWRC_CHECKSTATUS = 2;
constexpr TW_UINT16 TWRC_CANCEL = 3;
constexpr TW_UINT16 TWRC_DSEVENT = 4;
constexpr TW_UINT16 TWRC_NOTDSEVENT = 5;
constexpr TW_UINT16 TWRC_XFERDONE = 6;
constexpr TW_UINT16 TWRC_ENDOFLIST = 7;
constexpr TW_UINT16 TWRC_INFONOTSUPPORTED = 8;
constexpr TW_UINT16 TWRC_DATANOTAVAILABLE = 9;

// Condition codes a manager may report through the status record.
constexpr TW_UINT16 TWCC_SUCCESS = 0;
constexpr TW_UINT16 TWCC_BUMMER = 1;
constexpr TW_UINT16 TWCC_LOWMEMORY = 2;
constexpr TW_UINT16 TWCC_NODS = 3;
constexpr TW_UINT16 TWCC_OPERATIONERROR = 5;
constexpr TW_UINT16 TWCC_BADCAP = 6;
constexpr TW_UINT16 TWCC_BADPROTOCOL = 9;
constexpr TW_UINT16 TWCC_BADVALUE = 10;
constexpr TW_UINT16 TWCC_SEQERROR = 11;
constexpr TW_UINT16 TWCC_BADDEST = 12;

// Capabilities and their containers.
constexpr TW_UINT16 ICAP_UNITS = 0x0102;
constexpr TW_UINT16 ICAP_XFERMECH = 0x0103;
constexpr TW_UINT16 ICAP_PIXELFLAVOR = 0x111F;
constexpr TW_UINT16 TWON_ONEVALUE = 5;
constexpr TW_UINT16 TWON_DONTCARE16 = 0xFFFF;
constexpr TW_UINT16 TWTY_UINT16 = 4;
constexpr TW_UINT16 TWSX_MEMORY = 2;
constexpr TW_UINT16 TWUN_INCHES = 0;
constexpr TW_UINT16 TWUN_CENTIMETERS = 1;
constexpr TW_UINT16 TWPF_CHOCOLATE = 0;  // 0 is black
constexpr TW_UINT16 TWPF_VANILLA = 1;    // 0 is white

// Pixel types.
constexpr TW_INT16 TWPT_BW = 0;
constexpr TW_INT16 TWPT_GRAY = 1;
constexpr TW_INT16 TWPT_RGB = 2;
constexpr TW_INT16 TWPT_PALETTE = 3;

// Don't-care for 8-bit fields (ShowUI of a disable request).
constexpr TW_UINT16 TWON_DONTCARE8 = 0xFF;
// Don't-care for 32-bit fields (a buffer size without a limit).
constexpr TW_UINT32 TWON_DONTCARE32 = 0xFFFFFFFF;

// Memory descriptor flags: the application owns the memory, and it is a pointer.
constexpr TW_UINT32 TWMF_APPOWNS = 0x1;
constexpr TW_UINT32 TWMF_POINTER = 0x8;

// Language and country of the application identity.
constexpr TW_UINT16 TWLG_USA = 13;
constexpr TW_UINT16 TWCY_USA = 1;

}  // namespace kalders::twain
