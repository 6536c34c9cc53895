// A DLL whose TLS directory declares one callback.
static void __stdcall tls_callback(void* instance, unsigned reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
}

static unsigned tls_index;
static char tls_template[4];
static void(__stdcall* const tls_callbacks[])(void*, unsigned, void*) = {tls_callback, 0};

// The linker points the TLS directory at this symbol.
const struct {
  const void* start;
  const void* end;
  void* index;
  const void* callbacks;
  unsigned zero_fill;
  unsigned characteristics;
} _tls_used = {tls_template, tls_template + sizeof tls_template, &tls_index, tls_callbacks, 0, 0};
