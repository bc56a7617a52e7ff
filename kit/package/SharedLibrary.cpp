// libKestrowKit.so is made of the kit's and its platform layers' objects; this file only gives
// the shared library target a source of its own.
