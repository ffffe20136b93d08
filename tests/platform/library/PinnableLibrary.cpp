// A library for the loading tests: one entry whose address names it.
extern "C" __attribute__((visibility("default"))) int PinnableEntry()
{
    return 7;
}
