namespace qx_slm {
// Keeps the library non-empty until the engines land.
const char* version() { return QX_SLM_VERSION; }
}  // namespace qx_slm
