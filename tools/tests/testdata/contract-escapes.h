// A contract with escapes and a stray line the reader skips.
constexpr int32_t MAX_THREADS = 8;
constexpr char QUOTED[] = "a \"b\" c\\d\n";
int notADefinition = 3;
