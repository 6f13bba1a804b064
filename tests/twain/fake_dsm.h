// A scripted source manager for the scanner tests: a shared library with the manager's DSM_Entry
// that the module loads through KALDERS_TWAIN_DSM, plus fake_dsm(), which hands the test (which
// opens the same library) the script and the log of what the module asked.
//
// The fake plays one source. Without script entries every request succeeds with plausible
// answers: identities filled in, units in inches, the configured images sent in strips of
// `preferred` bytes, one image after the other, the pending count telling how many are left.
// Script entries override the answer of chosen requests.
//
// Tests compare fields of the protocol's records by value (a unary plus): the records are packed on
// 2-byte boundaries, and a reference to a wider field may be misaligned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "twain/twain_types.h"

namespace fakedsm {

using namespace kalders::twain;

// One request as the module made it.
struct Call {
  TW_UINT32 group;
  TW_UINT16 dat;
  TW_UINT16 msg;
  bool toSource;       // destination was the source identity (else the manager itself)
  TW_UINT32 originId;  // the application Id the module presented
  std::string name;    // "DAT/MSG", e.g. "PARENT/OPENDSM"
};

// An override: the nth request (1-based; 0 = every one) of this kind answers rc, and the status
// fetched after it reports condition.
struct Answer {
  TW_UINT16 dat;
  TW_UINT16 msg;
  int occurrence;
  TW_UINT16 rc;
  TW_UINT16 condition;
};

// One image of the source: its information and its rows, top row first, each as long as the
// module's rows (padded to 4 bytes).
struct Image {
  TW_IMAGEINFO info;
  std::vector<uint8_t> rows;
};

struct Fake {
  // Script.
  std::vector<Answer> answers;
  std::vector<Image> images;           // sent in order; the last is repeated when exhausted
  std::vector<TW_UINT16> onEnable;     // notifications sent from inside MSG_ENABLEDS
  TW_UINT32 preferred = 4096;          // DAT_SETUPMEMXFER preferred size (first request)
  TW_UINT32 preferredLater = 0;        // preferred size of later requests (0: same)
  TW_UINT32 maxBufSize = 1 << 20;      // DAT_SETUPMEMXFER maximum size
  TW_UINT16 units = TWUN_INCHES;       // ICAP_UNITS current value
  TW_UINT16 flavour = TWPF_CHOCOLATE;  // ICAP_PIXELFLAVOR current value
  TW_UINT16 flavourConType = TWON_ONEVALUE;
  TW_PALETTE8 palette{};        // DAT_PALETTE8 answer
  bool endlessPending = false;  // every MSG_ENDXFER reports one more image
  bool endlessStrips = false;   // strips never end (each fills the room given)
  bool emptyStrips = false;     // every strip answers success with nothing written
  TW_UINT32 overclaim = 0;      // added to every BytesWritten reported
  TW_UINT32 bytesPerRow = 0;    // BytesPerRow reported (0: the image's row length)
  TW_IDENTITY source{};         // what MSG_OPENDS and MSG_USERSELECT fill in

  // Record.
  std::vector<Call> log;
  TW_IDENTITY firstOrigin{};      // the application identity of the first request
  TW_IDENTITY openRequest{};      // the identity handed to the last MSG_OPENDS (as given)
  void *parent = nullptr;         // the window handle given to MSG_OPENDSM
  TW_USERINTERFACE enabled{};     // the record of the last MSG_ENABLEDS
  TW_USERINTERFACE disabled{};    // the record of the last MSG_DISABLEDS
  TW_CAPABILITY setCapability{};  // the last MSG_SET (container read into setValue)
  TW_ONEVALUE setValue{};
  TW_MEMREF callback = nullptr;         // the registered notification callback
  TW_UINT16 condition = 0;              // condition code of the last failed request
  int sentImages = 0;                   // images whose transfer was ended
  std::vector<TW_UINT32> stripLengths;  // the room of every strip request (Memory.Length)

  // Request names in log order.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Call &c : log) names.push_back(c.name);
    return names;
  }
};

}  // namespace fakedsm

extern "C" fakedsm::Fake *fake_dsm();
