// The plug-in is the whole entry module (linked in full) and what it uses; the version
// script beside this file keeps only the zrso_ functions visible.
