// The blocks runtime declarations GNUstep's headers include when blocks are on (libobjc2 ships
// them; Debian's GCC runtime does not). Compile-only.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
void* _Block_copy(const void*);
void _Block_release(const void*);
#ifdef __cplusplus
}
#endif
