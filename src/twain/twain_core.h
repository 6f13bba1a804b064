// The scanner family's host-free core (the object library kalders_twain_core): the module's one
// scanner session, its transfer of images and the host-free part of their conversion. Nothing
// here calls the host: the routines (twain_session_routines.cpp, twain_acquire.cpp) wrap these
// operations, and tests drive them directly. The system is reached only through the platform
// layer (twain_platform.h).
//
// Session states (the three flags follow the protocol's states; states 6 and 7 exist only inside a
// transfer call):
//
//   Idle ──OpenManager──▶ ManagerOpen ──OpenSource──▶ SourceOpen ──EnableSource──▶ SourceEnabled
//        ◀─CloseManager──             ◀─CloseSource──            ◀─DisableSource──
//
// Every move refuses (returns false, changes nothing) when called from the wrong state, and a
// request the manager answers with a nonzero code leaves the state as it was. sessionOpen is
// separate: set by OpenSession once the source is enabled, cleared by CloseAll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frame/hand_over.h"
#include "frame/interrupt.h"
#include "twain/twain_platform.h"
#include "twain/twain_types.h"

namespace kalders::twain {

// The routines' results (TWAIN_PRESENT's are kPresent and kAbsent).
enum Result : int {
  kDone = 0,                     // success
  kAbsent = 0,                   // TWAIN_PRESENT: no manager can be opened
  kPresent = 1,                  // TWAIN_PRESENT: a manager can be opened, or a session is open
  kFailed = -1,                  // no image, no source chosen, no hidden window, TWAIN_LIST
  kMemoryTransfersRefused = -2,  // the source refused memory transfers
  kSourceNotOpened = -3,         // the source could not be opened
  kSourceNotEnabled = -4,        // the source could not be enabled
  kManagerNotOpened = -5,        // the source manager could not be opened
  kWrongSessionState = -10,      // a session is open, or none is, where the routine needs otherwise
};

// What one message from the source led to (ProcessEvent, WaitForTransfer).
enum EventStatus : int {
  kNoEvent = 0,
  kImageTransferred = 1,
  kCloseAcknowledged = 2,
  kCloseRequested = 3,
};

/* ---- Session -------------------------------------------------------------------------------- */

// What a memory transfer hands to the conversion; the caller owns block and pixels.
struct AcquiredImage {
  TW_IMAGEINFO imageInfo;  // as the source last reported it
  TW_HANDLE block;         // the pixel rows, top row first, rowBytes each; null for none
  size_t blockBytes;       // size of block
  // Set by the caller before a transfer: the rows are also converted into pixels as the strips
  // arrive (while they are still in the processor's cache), for an image whose layout can be
  // converted. pixels (from the C allocator, freed with free) then holds ConvertRows' output for
  // the block; null when it was not asked for, not possible, or memory was short.
  bool wantPixels;
  uint8_t *pixels;
  float dpi[2];             // dots per inch; 99 without a usable unit
  uint16_t paletteCount;    // palette entries in use, 0 for none
  uint8_t palette[3][256];  // red, green and blue planes
};

struct FamilyState {
  platform::Window window;         // hidden owner window; null until first needed
  bool sessionOpen;                // a session made by OpenSession is in progress
  bool managerOpen;                // the manager is open (state 3 or higher)
  void *managerLibrary;            // the manager library while loaded
  DsmEntryProc *managerEntry;      // its DSM_Entry, valid while loaded
  platform::Window parent;         // handed to the manager and the source's user interface
  bool sourceOpen;                 // a source is open (state 4 or higher)
  bool sourceEnabled;              // the source is enabled (state 5 or higher)
  TW_IDENTITY appIdentity;         // the origin of every request
  TW_IDENTITY sourceIdentity;      // the source to open; filled in by the manager
  TW_STATUS status;                // condition code fetched after the last failed request
  TW_USERINTERFACE userInterface;  // the record handed to MSG_ENABLEDS
  TW_CALLBACK callback;            // the notification callback registered with an open source
  // The image being fetched or converted; its block and pixels are owned here, so that the next
  // scanner routine (or the exit handler) frees what an aborted one left.
  AcquiredImage acquired;
  // The image's pixels while the host makes their array (the host's allocation may abort).
  HandOverSlot handOver{std::free};
};

// The family's state: the one session and its image; all zero (no window, nothing open) at load.
extern FamilyState gState;

// The identity this application presents (the session copies it into appIdentity).
TW_IDENTITY ApplicationIdentity();

bool EnsureWindow();
TW_UINT16 DsmCall(TW_IDENTITY *destination, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                  TW_MEMREF data);
// The moves between the states: true when made (or, for the opening moves, already made).
bool OpenManager();
bool CloseManager();
bool OpenSource();
bool CloseSource();
bool EnableSource(TW_UINT16 showUI);
bool DisableSource();
TW_UINT16 SelectSource();
TW_UINT16 SetTransferMechanism();
void ResetIdentities();
// kDone, or kWrongSessionState (already open), kManagerNotOpened, kSourceNotOpened,
// kMemoryTransfersRefused or kSourceNotEnabled.
Result OpenSession(TW_UINT16 showUI);
void CloseAll();
// The state needs no work at load; the hidden window is made at first need (EnsureWindow), so a
// failure to make it is tried again by the next routine. The exit handler's work: the image an
// aborted routine left is freed, the session closed, and the kept image block and the window go.
void ExitFamilyState();
// Frees the block and the pixels of an image whose conversion did not finish (an aborted call),
// and pixels whose hand-over to the host was abandoned.
void ReleaseImage();

// The routines' result logic that needs no host: TWAIN_PRESENT, TWAIN_SELECT, TWAIN_OPEN and
// TWAIN_CLOSE, with their result codes.
Result PresentSession();
Result SelectSession();
Result OpenSessionRoutine();
Result CloseSessionRoutine();

/* ---- Transfer ----------------------------------------------------------------------------------
 */

// The row layout an image information implies. valid is false when the description cannot be an
// image the module can hold (no pixels, negative sizes, fewer bits per pixel than its samples need,
// sizes that overflow); such an image is not transferred.
struct ImageGeometry {
  bool valid;
  size_t rowBytes;    // one row rounded up to whole bytes, then to a multiple of 4
  size_t imageBytes;  // rowBytes × ImageLength
};
ImageGeometry GeometryOf(const TW_IMAGEINFO &info);

// Most images one transfer call fetches (or attempts) while the source keeps reporting pending
// transfers; after that the rest are discarded and the call gives no image.
constexpr int kMaxTransferRounds = 1000;

float Fix32ToFloat(TW_FIX32 value);
// The event filter for one message: whether it was the source's, the status it leads to and the
// transferred block.
bool ProcessEvent(const platform::Message &message, platform::Window owner, AcquiredImage *acquired,
                  EventStatus *status);
// The wait of TWAIN_ACQUIRE: until an image arrives, the source asks to close, or `interrupted`
// reports a stop. Returns whether acquired->block was set; *status is the final status.
bool WaitForTransfer(AcquiredImage *acquired, EventStatus *status, InterruptCheck interrupted);
// Fetches one image (the last of a batch) by memory transfer; false with acquired->block null when
// none arrived.
bool MemoryTransfer(platform::Window owner, AcquiredImage *acquired);

/* ---- Conversion (host-free part) ---------------------------------------------------------------
 */

// The layout refusal for the image, or nullptr when it can be converted. Treats 24 bits per
// sample with three samples as 8 (rewriting info), then tests uniform depth (more than eight
// samples count as non-uniform: the record has only eight depths), planar data, 1-bit colour and
// depths other than 1 and 8.
const char *LayoutRefusal(TW_IMAGEINFO *info);

// Writes the block's rows into the image array in host order: rows reversed (the first output row
// is the last row of the block), 1-bit pixels as 0 or 1 bytes (the most significant bit first),
// 8-bit pixels as `channels` bytes taken from each pixel's bytesPerPixel. out holds
// channels × width × height bytes; block holds height × rowBytes bytes.
void ConvertRows(const uint8_t *block, size_t rowBytes, int bitsPerSample, int channels,
                 int bytesPerPixel, int width, int height, uint8_t *out);
// ConvertRows for the image's rows first to end - 1 only (top row 0), which `rows` holds from its
// start, rowBytes each; out is the whole image.
void ConvertRowRange(const uint8_t *rows, size_t rowBytes, int bitsPerSample, int channels,
                     int bytesPerPixel, int width, int height, int first, int end, uint8_t *out);

}  // namespace kalders::twain
