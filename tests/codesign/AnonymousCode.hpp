#pragma once

// For the test programs that play code the peer check cannot see (CheckWindowTests.cpp): moves
// every mapping of the file that holds this code into anonymous memory, at the same address, with
// the same bytes and protection. The process runs on as before, but its memory map no longer names
// that file: its code now looks like what a just-in-time compiler makes, which the check allows.
// Call it while the process has one thread, which does nothing else meanwhile.

namespace kestrow::codesigntest {

bool moveOwnFileIntoAnonymousMemory();

} // namespace kestrow::codesigntest
