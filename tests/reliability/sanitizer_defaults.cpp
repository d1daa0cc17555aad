// Sanitizer settings built into the sanitizer build of folia.cgi, so that a
// run under any suite, with the clean environment the suites give it, fails
// on a report with an exit status that no case expects.
#include <cstddef>

extern "C" {

const char* __asan_default_options()
{
    return "exitcode=86:detect_leaks=1:strict_string_checks=1:check_initialization_order=1";
}

const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1:exitcode=87";
}

const char* __tsan_default_options()
{
    return "halt_on_error=1:exitcode=88:second_deadlock_stack=1";
}

const char* __lsan_default_options()
{
    return "print_suppressions=0";
}

// The span buffer lives until the process exit releases it, by design; no
// other block may outlive the run unreleased.
const char* __lsan_default_suppressions()
{
    return "leak:allocate_span_buffer\n";
}
}
