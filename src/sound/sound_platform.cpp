// The platform layer over the sound server's client library (libpulse.so.0), loaded with dlopen.
// The library's headers give the types; every function is looked up by name at load, so the
// module neither links against the library nor needs it installed to load.
//
// One threaded main loop runs the connection. Its lock guards every stream and the state kept
// here: the library calls the callbacks below on its thread with the lock held, and the
// operations called from the interpreter's thread take it. Nothing ever waits on the loop's
// condition; waits for the server poll the state with short sleeps and give up after a bound.
//
// Loading the module only loads the library: the loop's thread starts, and the connection is
// made, when an operation first needs the server, so a machine without one loads quietly.
#include "sound_platform.h"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kalders::sound::platform {
namespace {

// The library functions used, resolved by name.
#define KALDERS_PA_FUNCTIONS(X)   \
  X(pa_threaded_mainloop_new)     \
  X(pa_threaded_mainloop_free)    \
  X(pa_threaded_mainloop_start)   \
  X(pa_threaded_mainloop_stop)    \
  X(pa_threaded_mainloop_lock)    \
  X(pa_threaded_mainloop_unlock)  \
  X(pa_threaded_mainloop_get_api) \
  X(pa_context_new)               \
  X(pa_context_connect)           \
  X(pa_context_disconnect)        \
  X(pa_context_unref)             \
  X(pa_context_get_state)         \
  X(pa_stream_new)                \
  X(pa_stream_unref)              \
  X(pa_stream_get_state)          \
  X(pa_stream_set_state_callback) \
  X(pa_stream_set_write_callback) \
  X(pa_stream_set_read_callback)  \
  X(pa_stream_connect_playback)   \
  X(pa_stream_connect_record)     \
  X(pa_stream_disconnect)         \
  X(pa_stream_write)              \
  X(pa_stream_drain)              \
  X(pa_stream_peek)               \
  X(pa_stream_drop)               \
  X(pa_stream_readable_size)      \
  X(pa_operation_get_state)       \
  X(pa_operation_cancel)          \
  X(pa_operation_unref)           \
  X(pa_sample_spec_valid)

struct Library {
#define KALDERS_PA_FIELD(name) decltype(&::name) name;
  KALDERS_PA_FUNCTIONS(KALDERS_PA_FIELD)
#undef KALDERS_PA_FIELD
};

constexpr double kConnectSeconds = 5;       // the first connection of the module's life
constexpr double kReconnectSeconds = 2;     // later ones, after a failure or a loss
constexpr double kReadySeconds = 2;         // a recording stream becoming ready
constexpr double kCueSeconds = 0.010;       // playback starts once this much is with the server
constexpr double kRequestSeconds = 0.020;   // the server's refill requests and mixing steps
constexpr double kFragmentSeconds = 0.010;  // recorded data reaches the ring in pieces this long
constexpr size_t kMostBufferedBytes = size_t{2} << 20;  // the server holds at most this of a sound

void *gHandle = nullptr;  // the library, while loaded
Library gPa;
pa_threaded_mainloop *gLoop = nullptr;
pa_context *gContext = nullptr;  // the current connection (a lost one is replaced when needed)
bool gConnectedOnce = false;     // a connection has been made since the library was loaded

// One playback: the samples it still has to hand to the server, and whether it has ended.
struct Playback {
  pa_stream *stream;
  unsigned char *data;  // the copy of the samples (malloc)
  size_t bytes;         // its size
  size_t sent;          // bytes handed to the server so far
  pa_operation *drain;  // the wait for the server to play everything out, once all is sent
  bool finished;        // played out, failed, or its server gone
};

// The recording and its ring.
struct Capture {
  pa_stream *stream;
  unsigned char *ring;  // ringBytes bytes (malloc), filled round and round
  uint32_t ringBytes;
  uint32_t frameBytes;
  uint32_t writePos;      // where the next recorded byte goes
  uint64_t total;         // bytes recorded since the start
  unsigned char silence;  // the byte that stands for silence in the format
  bool failed;            // the stream failed or its server went away
};
Capture *gCapture = nullptr;

class Locked {
 public:
  Locked() { gPa.pa_threaded_mainloop_lock(gLoop); }
  ~Locked() { gPa.pa_threaded_mainloop_unlock(gLoop); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

// Bytes of the whole frames that last about the given time (at least one frame).
uint32_t WholeFramesFor(double seconds, const PcmFormat &format) {
  return static_cast<uint32_t>(std::max(1.0, seconds * format.rate)) * format.BlockAlign();
}

pa_sample_spec SpecOf(const PcmFormat &format) {
  pa_sample_spec spec;
  spec.format = format.bitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
  spec.rate = static_cast<uint32_t>(format.rate);
  spec.channels = static_cast<uint8_t>(format.channels);
  return spec;
}

// With the lock held: releases it in short sleeps while busy() says the server is still working
// on something, for at most the given time. Returns with the lock held.
template <typename Busy>
void WaitWhile(Busy busy, double seconds) {
  double end = Now() + seconds;
  while (busy() && Now() < end) {
    gPa.pa_threaded_mainloop_unlock(gLoop);
    Sleep(2);
    gPa.pa_threaded_mainloop_lock(gLoop);
  }
}

void DropContext() {
  if (!gContext) return;
  gPa.pa_context_disconnect(gContext);
  gPa.pa_context_unref(gContext);
  gContext = nullptr;
}

// Starts the loop's thread the first time the server is needed. False when it cannot start.
bool EnsureLoop() {
  if (gLoop) return true;
  if (!gHandle) return false;
  gLoop = gPa.pa_threaded_mainloop_new();
  if (gLoop && gPa.pa_threaded_mainloop_start(gLoop) >= 0) return true;
  if (gLoop) gPa.pa_threaded_mainloop_free(gLoop);
  gLoop = nullptr;
  return false;
}

// With the lock held: true when the connection is ready, making it anew (waiting a bounded time)
// when there is none yet or it was lost. Never starts a server.
bool EnsureConnected() {
  if (gContext && gPa.pa_context_get_state(gContext) == PA_CONTEXT_READY) return true;
  double seconds = gConnectedOnce ? kReconnectSeconds : kConnectSeconds;
  DropContext();
  gContext = gPa.pa_context_new(gPa.pa_threaded_mainloop_get_api(gLoop), "idl_kalders");
  if (!gContext) return false;
  if (gPa.pa_context_connect(gContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    DropContext();
    return false;
  }
  WaitWhile(
      [] {
        pa_context_state_t s = gPa.pa_context_get_state(gContext);
        return s != PA_CONTEXT_READY && s != PA_CONTEXT_FAILED && s != PA_CONTEXT_TERMINATED;
      },
      seconds);
  if (gPa.pa_context_get_state(gContext) == PA_CONTEXT_READY) {
    gConnectedOnce = true;
    return true;
  }
  DropContext();
  return false;
}

/* ---- Playback callbacks (library thread, lock held) -------------------------------------------
 */

void PlaybackStateChanged(pa_stream *stream, void *user) {
  pa_stream_state_t state = gPa.pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
    static_cast<Playback *>(user)->finished = true;
}

void PlayedOut(pa_stream *, int, void *user) { static_cast<Playback *>(user)->finished = true; }

// The server asks for more: hand it what it asks for; once everything is sent, ask to be told
// when it has all been played.
void PlaybackWanted(pa_stream *stream, size_t wanted, void *user) {
  Playback *p = static_cast<Playback *>(user);
  size_t n = std::min(wanted, p->bytes - p->sent);
  if (n > 0) {
    if (gPa.pa_stream_write(stream, p->data + p->sent, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      p->finished = true;
      return;
    }
    p->sent += n;
  }
  if (p->sent == p->bytes && !p->drain) {
    p->drain = gPa.pa_stream_drain(stream, PlayedOut, p);
    if (!p->drain) p->finished = true;
  }
}

/* ---- Capture callbacks (library thread, lock held) --------------------------------------------
 */

void CaptureStateChanged(pa_stream *stream, void *user) {
  pa_stream_state_t state = gPa.pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
    static_cast<Capture *>(user)->failed = true;
}

void RingWrite(Capture *c, const unsigned char *data, size_t bytes) {
  c->total += bytes;
  while (bytes > 0) {
    size_t n = std::min<size_t>(bytes, c->ringBytes - c->writePos);
    if (data) {
      memcpy(c->ring + c->writePos, data, n);
      data += n;
    } else {
      memset(c->ring + c->writePos, c->silence, n);  // a gap in the recording
    }
    c->writePos = static_cast<uint32_t>((c->writePos + n) % c->ringBytes);
    bytes -= n;
  }
}

void Recorded(pa_stream *stream, size_t, void *user) {
  Capture *c = static_cast<Capture *>(user);
  while (gPa.pa_stream_readable_size(stream) > 0) {
    const void *data = nullptr;
    size_t n = 0;
    if (gPa.pa_stream_peek(stream, &data, &n) < 0) {
      c->failed = true;
      return;
    }
    if (n == 0) break;
    RingWrite(c, static_cast<const unsigned char *>(data), n);
    gPa.pa_stream_drop(stream);
  }
}

void ForgetStream(pa_stream *stream) {
  gPa.pa_stream_set_state_callback(stream, nullptr, nullptr);
  gPa.pa_stream_set_write_callback(stream, nullptr, nullptr);
  gPa.pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_state_t state = gPa.pa_stream_get_state(stream);
  if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) gPa.pa_stream_disconnect(stream);
  gPa.pa_stream_unref(stream);
}

void StopCaptureLocked() {
  if (!gCapture) return;
  ForgetStream(gCapture->stream);
  free(gCapture->ring);
  delete gCapture;
  gCapture = nullptr;
}

void Unload() {
  if (gLoop) {
    gPa.pa_threaded_mainloop_stop(gLoop);
    gPa.pa_threaded_mainloop_free(gLoop);
    gLoop = nullptr;
  }
  if (gHandle) dlclose(gHandle);
  gHandle = nullptr;
  gConnectedOnce = false;
}

}  // namespace

bool Open() {
  gHandle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!gHandle) return false;
  bool complete = true;
#define KALDERS_PA_RESOLVE(name)                                         \
  gPa.name = reinterpret_cast<decltype(&::name)>(dlsym(gHandle, #name)); \
  complete = complete && gPa.name != nullptr;
  KALDERS_PA_FUNCTIONS(KALDERS_PA_RESOLVE)
#undef KALDERS_PA_RESOLVE
  if (!complete) Unload();
  return complete;
}

void Close() {
  if (gLoop) {
    Locked lock;
    StopCaptureLocked();
    DropContext();
  }
  Unload();
}

bool RateSupported(int rate) {
  if (rate < 1) return false;
  pa_sample_spec spec = SpecOf({1, 16, rate});
  return gPa.pa_sample_spec_valid(&spec) != 0;
}

void *StartPlayback(const PcmFormat &format, const void *data, size_t bytes) {
  if (bytes == 0) return nullptr;
  pa_sample_spec spec = SpecOf(format);
  if (!gPa.pa_sample_spec_valid(&spec)) return nullptr;
  // The copy is made before the lock is taken, so the library's thread keeps running meanwhile.
  Playback *p = new (std::nothrow) Playback{};
  unsigned char *copy = static_cast<unsigned char *>(malloc(bytes));
  if (!p || !copy) {
    delete p;
    free(copy);
    return nullptr;
  }
  memcpy(copy, data, bytes);
  p->data = copy;
  p->bytes = bytes;
  if (!EnsureLoop()) {
    free(copy);
    delete p;
    return nullptr;
  }

  Locked lock;
  if (!EnsureConnected()) {
    free(copy);
    delete p;
    return nullptr;
  }
  p->stream = gPa.pa_stream_new(gContext, "idl_kalders playback", &spec, nullptr);
  if (!p->stream) {
    free(copy);
    delete p;
    return nullptr;
  }
  // The server keeps up to the whole sound (or 2 MiB of it) so that a busy machine cannot starve
  // the playback, starts as soon as the first 10 ms are there, and mixes in 20 ms steps (early
  // requests make its latency the request size, not the buffer size).
  uint32_t frame = static_cast<uint32_t>(format.BlockAlign());
  uint32_t request = WholeFramesFor(kRequestSeconds, format);
  uint32_t held = static_cast<uint32_t>(std::min(bytes, kMostBufferedBytes) / frame * frame);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = std::max(held, 2 * request);
  attr.prebuf = std::min(WholeFramesFor(kCueSeconds, format), static_cast<uint32_t>(bytes));
  attr.minreq = request;
  attr.fragsize = static_cast<uint32_t>(-1);
  gPa.pa_stream_set_state_callback(p->stream, PlaybackStateChanged, p);
  gPa.pa_stream_set_write_callback(p->stream, PlaybackWanted, p);
  if (gPa.pa_stream_connect_playback(p->stream, nullptr, &attr, PA_STREAM_EARLY_REQUESTS, nullptr,
                                     nullptr) < 0) {
    ForgetStream(p->stream);
    free(copy);
    delete p;
    return nullptr;
  }
  return p;
}

bool PlaybackFinished(void *playback) {
  Playback *p = static_cast<Playback *>(playback);
  Locked lock;
  if (p->finished) return true;
  pa_stream_state_t state = gPa.pa_stream_get_state(p->stream);
  return state != PA_STREAM_READY && state != PA_STREAM_CREATING;
}

void EndPlayback(void *playback) {
  Playback *p = static_cast<Playback *>(playback);
  {
    Locked lock;
    if (p->drain) {
      if (gPa.pa_operation_get_state(p->drain) == PA_OPERATION_RUNNING)
        gPa.pa_operation_cancel(p->drain);
      gPa.pa_operation_unref(p->drain);
    }
    ForgetStream(p->stream);
  }
  free(p->data);
  delete p;
}

uint32_t CaptureFormats() {
  if (!EnsureLoop()) return 0;
  Locked lock;
  return EnsureConnected() ? 0xFFF : 0;
}

bool StartCapture(const PcmFormat &format, uint32_t ringBytes) {
  if (ringBytes == 0 || gCapture || !EnsureLoop()) return false;
  pa_sample_spec spec = SpecOf(format);
  Capture *c = new (std::nothrow) Capture{};
  unsigned char *ring = static_cast<unsigned char *>(malloc(ringBytes));
  if (!c || !ring) {
    delete c;
    free(ring);
    return false;
  }
  c->ring = ring;
  c->ringBytes = ringBytes;
  c->frameBytes = static_cast<uint32_t>(format.BlockAlign());
  c->silence = format.bitsPerSample == 8 ? 0x80 : 0;
  memset(ring, c->silence, ringBytes);

  Locked lock;
  if (!EnsureConnected() ||
      !(c->stream = gPa.pa_stream_new(gContext, "idl_kalders capture", &spec, nullptr))) {
    free(ring);
    delete c;
    return false;
  }
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = WholeFramesFor(kFragmentSeconds, format);
  gPa.pa_stream_set_state_callback(c->stream, CaptureStateChanged, c);
  gPa.pa_stream_set_read_callback(c->stream, Recorded, c);
  bool ok = gPa.pa_stream_connect_record(c->stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) >= 0;
  if (ok) {
    WaitWhile([c] { return gPa.pa_stream_get_state(c->stream) == PA_STREAM_CREATING; },
              kReadySeconds);
    ok = gPa.pa_stream_get_state(c->stream) == PA_STREAM_READY;
  }
  if (!ok) {
    ForgetStream(c->stream);
    free(ring);
    delete c;
    return false;
  }
  gCapture = c;
  return true;
}

bool CapturePosition(uint64_t *recorded) {
  if (!gLoop) return false;
  Locked lock;
  if (!gCapture || gCapture->failed || gPa.pa_stream_get_state(gCapture->stream) != PA_STREAM_READY)
    return false;
  *recorded = gCapture->total;
  return true;
}

bool CaptureCopy(uint64_t *from, uint32_t bytes, bool skipLost, void *out) {
  if (!gLoop) return false;
  Locked lock;
  const Capture *c = gCapture;
  if (!c) return false;
  if (Overwritten(*from, c->total, c->ringBytes)) {
    *from = OldestKept(c->total, c->ringBytes, c->frameBytes);
    if (!skipLost) return false;
  }
  uint32_t readPos = static_cast<uint32_t>(*from % c->ringBytes);
  RingPieces pieces = SplitStretch(readPos, bytes, c->ringBytes);
  memcpy(out, c->ring + readPos, pieces.first);
  memcpy(static_cast<unsigned char *>(out) + pieces.first, c->ring, pieces.second);
  return true;
}

void StopCapture() {
  if (!gLoop) return;
  Locked lock;
  StopCaptureLocked();
}

bool CaptureRunning() {
  if (!gLoop) return false;
  Locked lock;
  return gCapture != nullptr;
}

void Sleep(int milliseconds) {
  timespec t{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

}  // namespace kalders::sound::platform
