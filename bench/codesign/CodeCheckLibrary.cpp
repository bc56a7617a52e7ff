// A library of an app's own, signed for its team, that the code-check benchmark's peer loads: the
// kind of mapping the check verifies (through the verification cache) instead of passing it as a
// system file.

extern "C" int kestrowBenchLibraryAnswer();

extern "C" int kestrowBenchLibraryAnswer()
{
    return 42;
}
