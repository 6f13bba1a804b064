// The module's one scanner session, its transfer of images and the host-free part of their
// conversion. Nothing here calls the host: the routines (twain_routines.cpp) wrap these operations,
// and tests drive them directly.
//
// Session states (the three flags follow the protocol's states; states 6 and 7 exist only inside a
// transfer call):
//
//   Idle ──openManager──▶ ManagerOpen ──openSource──▶ SourceOpen ──enableSource──▶ SourceEnabled
//        ◀─closeManager──             ◀─closeSource──            ◀─disableSource──
//
// Every operation refuses (returns 0, changes nothing) when called from the wrong state, and a
// request the manager answers with a nonzero code leaves the state as it was. sessionOpen is
// separate: set by openSession once the source is enabled, cleared by closeAll.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twain/twain_platform.h"
#include "twain/twain_types.h"

namespace kalders {
namespace twain_session {

using namespace twain;

struct TwainSession {
  twainplat::Window window;        // hidden owner window; null until first needed
  bool sessionOpen;                // a session made by openSession is in progress
  bool managerOpen;                // the manager is open (state 3 or higher)
  void *managerLibrary;            // the manager library while loaded
  DsmEntryProc *managerEntry;      // its DSM_Entry, valid while loaded
  twainplat::Window parent;        // handed to the manager and the source's user interface
  bool sourceOpen;                 // a source is open (state 4 or higher)
  bool sourceEnabled;              // the source is enabled (state 5 or higher)
  TW_IDENTITY appIdentity;         // the origin of every request
  TW_IDENTITY sourceIdentity;      // the source to open; filled in by the manager
  TW_STATUS status;                // condition code fetched after the last failed request
  TW_USERINTERFACE userInterface;  // the record handed to MSG_ENABLEDS
  TW_CALLBACK callback;            // the notification callback registered with an open source
};

// The one session; all zero at load.
extern TwainSession gSession;

// The identity this application presents (the session copies it into appIdentity).
TW_IDENTITY ApplicationIdentity();

bool ensureWindow();
TW_UINT16 dsmCall(TW_IDENTITY *destination, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                  TW_MEMREF data);
int openManager();
int closeManager();
int openSource();
int closeSource();
int enableSource(TW_UINT16 showUI);
int disableSource();
TW_UINT16 selectSource();
TW_UINT16 setTransferMechanism();
void resetIdentities();
// 0, or -10 (already open), -5 (manager), -3 (source), -2 (memory transfers refused), -4 (enable).
int openSession(TW_UINT16 showUI);
void closeAll();
// The exit handler's work: closeAll, then the kept image block and the window go.
void twainExit();

// The routines' result logic that needs no host: TWAIN_PRESENT, TWAIN_SELECT, TWAIN_OPEN and
// TWAIN_CLOSE, with their result codes.
int presentSession();
int selectSession();
int openSessionRoutine();
int closeSessionRoutine();

/* ---- Transfer ----------------------------------------------------------------------------------
 */

// What a memory transfer hands to the conversion; the caller owns block and pixels.
struct AcquiredImage {
  TW_IMAGEINFO imageInfo;  // as the source last reported it
  TW_HANDLE block;         // the pixel rows, top row first, rowBytes each; null for none
  size_t blockBytes;       // size of block
  // Set by the caller before a transfer: the rows are also converted into pixels as the strips
  // arrive (while they are still in the processor's cache), for an image whose layout can be
  // converted. pixels (from the C allocator, freed with free) then holds convertRows' output for
  // the block; null when it was not asked for, not possible, or memory was short.
  bool wantPixels;
  uint8_t *pixels;
  float dpi[2];             // dots per inch; 99 without a usable unit
  uint16_t paletteCount;    // palette entries in use, 0 for none
  uint8_t palette[3][256];  // red, green and blue planes
};

// The row layout an image information implies. valid is false when the description cannot be an
// image the module can hold (no pixels, negative sizes, fewer bits per pixel than its samples need,
// sizes that overflow); such an image is not transferred.
struct ImageGeometry {
  bool valid;
  size_t rowBytes;    // one row rounded up to whole bytes, then to a multiple of 4
  size_t imageBytes;  // rowBytes × ImageLength
};
ImageGeometry imageGeometry(const TW_IMAGEINFO &info);

// Most images one transfer call fetches (or attempts) while the source keeps reporting pending
// transfers; after that the rest are discarded and the call gives no image.
constexpr int kMaxTransferRounds = 1000;

float fix32ToFloat(TW_FIX32 value);
// The event filter for one message: whether it was the source's, the status it leads to (1 image
// transferred, 2 close acknowledged, 3 close requested) and the transferred block.
bool processEvent(const twainplat::Message &message, twainplat::Window owner,
                  AcquiredImage *acquired, int *status);
// The wait of TWAIN_ACQUIRE: until an image arrives, the source asks to close, or interrupted()
// reports nonzero. Returns whether acquired->block was set; *status is the final status.
bool waitForTransfer(AcquiredImage *acquired, int *status, int (*interrupted)(void *),
                     void *context);
// Fetches one image (the last of a batch) by memory transfer; false with acquired->block null when
// none arrived.
bool memoryTransfer(twainplat::Window owner, AcquiredImage *acquired);

/* ---- Conversion (host-free part) ---------------------------------------------------------------
 */

// The layout refusal for the image, or nullptr when it can be converted. Treats 24 bits per
// sample with three samples as 8 (rewriting info), then tests uniform depth (more than eight
// samples count as non-uniform: the record has only eight depths), planar data, 1-bit colour and
// depths other than 1 and 8.
const char *layoutRefusal(TW_IMAGEINFO *info);

// Writes the block's rows into the image array in host order: rows reversed (the first output row
// is the last row of the block), 1-bit pixels as 0 or 1 bytes (the most significant bit first),
// 8-bit pixels as `channels` bytes taken from each pixel's bytesPerPixel. out holds
// channels × width × height bytes; block holds height × rowBytes bytes.
void convertRows(const uint8_t *block, size_t rowBytes, int bitsPerSample, int channels,
                 int bytesPerPixel, int width, int height, uint8_t *out);
// convertRows for the image's rows first to end - 1 only (top row 0), which `rows` holds from its
// start, rowBytes each; out is the whole image.
void convertRowRange(const uint8_t *rows, size_t rowBytes, int bitsPerSample, int channels,
                     int bytesPerPixel, int width, int height, int first, int end, uint8_t *out);

}  // namespace twain_session
}  // namespace kalders
