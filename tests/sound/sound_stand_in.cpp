// A library that the tests put in the sound library's place: it loads, but has none of the
// functions the sound family looks up.
extern "C" int kalders_sound_stand_in() { return 0; }
