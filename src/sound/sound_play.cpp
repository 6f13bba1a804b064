// SND_PLAY, SND_STOP and SND_QUERY: one-shot playbacks and the list that keeps them.
#include "frame/messages.h"
#include "sound.h"

namespace kalders::sound {

IDL_VPTR SND_PLAY(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  gState.sounds.Purge(kPurgeFinished);  // drops finished playbacks
  IDL_VPTR samples = argv[0];
  if (!HostApi::IsArray(samples)) HostApi::RequireArray(samples, IDL_MSG_LONGJMP);
  const IDL_ARRAY *array = HostApi::ArrayOf(samples);
  // A stereo signal is [2, n] (channels interleaved in memory), a mono one a vector or [1, n].
  if (array->n_dim > 2 || (array->n_dim == 2 && array->dim[0] > 2) || array->n_elts == 0)
    Message(M_KALDERS_BADSND, IDL_MSG_LONGJMP);
  int channels = array->n_dim == 2 ? static_cast<int>(array->dim[0]) : 1;
  IDL_LONG rate = HostApi::ToLong(argv[1]);

  // Bytes play as 8-bit samples as they are; every other type as 16-bit integers.
  bool eightBit = HostApi::TypeOf(samples) == IDL_TYP_BYTE;
  IDL_VPTR converted = eightBit ? samples : HostApi::ConvertInt(1, &samples);
  IDL_MEMINT count = 0;
  char *data = nullptr;
  HostApi::VarData(converted, &count, &data, 0);
  PcmFormat format = {channels, eightBit ? 8 : 16, static_cast<int>(rate)};
  size_t frames = static_cast<size_t>(count) / static_cast<size_t>(channels);
  size_t bytes = frames * static_cast<size_t>(format.BlockAlign());

  int32_t result = kPlayNotCreated;
  if (platform::RateSupported(rate)) {
    void *playback = platform::StartPlayback(format, data, bytes);
    if (playback) {
      result = gState.sounds.Add(playback);
      if (result == kNoSoundId) {
        platform::EndPlayback(playback);
        result = kPlayNoEntry;
      }
    }
  }
  if (converted != samples) HostApi::FreeTemp(converted);
  return HostApi::MakeLong(result);
}

IDL_VPTR SND_STOP(int argc, IDL_VPTR *argv, char *argk) {
  (void)argk;
  IDL_LONG id = argc > 0 ? HostApi::ToLong(argv[0]) : kPurgeAll;  // without an id: everything
  gState.sounds.Purge(id);
  return HostApi::MakeLong(kStopped);
}

IDL_VPTR SND_QUERY(int argc, IDL_VPTR *argv, char *argk) {
  (void)argk;
  IDL_LONG id = argc > 0 ? HostApi::ToLong(argv[0]) : kPurgeFinished;
  gState.sounds.Purge(kPurgeFinished);
  if (argc == 0) return HostApi::MakeLong(gState.sounds.Empty() ? kNothingPlays : kPlays);
  return HostApi::MakeLong(gState.sounds.Contains(id) ? kPlays : kNotPlaying);
}

}  // namespace kalders::sound
