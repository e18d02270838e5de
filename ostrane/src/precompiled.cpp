// The object that carries the shared precompiled header; the header comes in through the
// compiler's -include.
