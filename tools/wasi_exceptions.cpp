// WebAssembly (WASI) builds only: the programs' failures without unwinding.
//
// clang 14 has no exception handling for WASI: a throw calls these two
// functions and no handler ever runs. A program's failure is a FatalError,
// which the programs' frame would turn into one line on standard error and
// exit status 1 (io/program_frame.cpp); here the throw itself does that,
// with the same line. The whole blocks written before stay written, as after
// any failure. CELPKIT_PROGRAM_NAME is the program's name (tools/CMakeLists.txt).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

#include "blockfile.h"

extern "C" void* __cxa_allocate_exception(size_t size) {
    void* memory = std::malloc(size);
    if (!memory) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: out of memory\n", CELPKIT_PROGRAM_NAME);
        std::exit(1);
    }
    return memory;
}

extern "C" void __cxa_free_exception(void* object) { std::free(object); }

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*)(void*)) {
    const char* message = "unexpected failure";
    if (*type == typeid(celpkit::FatalError)) message = static_cast<celpkit::FatalError*>(object)->what();
    else if (*type == typeid(std::bad_alloc)) message = "out of memory";
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", CELPKIT_PROGRAM_NAME, message);
    std::fflush(stderr);
    std::exit(1);
}
