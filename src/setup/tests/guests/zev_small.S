// Zero fill that ends a stand-in zevIVUrud.dll at 0x31000 bytes, short of
// the engine's file-search functions.
.section .zpad,"bw"
.space 0x1000
.text
