// SPDX-License-Identifier: Apache-2.0
// What the real libkrun refuses among the calls velnor-krun makes, one row
// each: the call, the argument that makes it fail, the code it returns,
// and a launcher command line that meets it. Every row was found by trying
// the real library (libkrun 1.18, x86_64 and AArch64). The stand-in applies
// the table unless KRUN_RECORDER_LIBRARY_CHECKS=off, and both the
// stand-in's tests and the real library's suite run its examples, so that
// the two are held to the same rows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The row names, for the stand-in's checks.
enum class refusal {
    no_vcpus,
    no_memory,
    empty_overlay_dir,
    overlay_dir_ending_in_a_slash,
    overlay_dir_without_its_parent,
    overlay_dir_with_an_empty_component,
    overlay_dir_below_an_injected_file,
    empty_inject_path,
    inject_outside_the_overlay_dirs,
    inject_below_an_injected_file,
    vsock_path_taken,
};

struct library_refusal {
    refusal row;
    int32_t code;
    std::string_view name;
    std::string_view call;
    std::string_view argument;
    // Options that meet it, as separate words, up to the first empty one;
    // none where no launcher command line can. HOSTFILE stands for a host
    // file, TAKEN for a path where a file is.
    std::array<std::string_view, 4> example;
};

inline constexpr library_refusal LIBRARY_REFUSALS[] = {
    {refusal::no_vcpus, -22, "no_vcpus", "krun_set_vm_config", "num_vcpus 0", {"--cpus", "0"}},
    {refusal::no_memory, -22, "no_memory", "krun_set_vm_config", "ram_mib 0", {"--mem", "0"}},
    {refusal::empty_overlay_dir, -22, "empty_overlay_dir", "krun_fs_add_overlay_dir",
     R"(an empty path, "/" included (one leading "/" is dropped))", {"--overlay-dir", "/"}},
    {refusal::overlay_dir_ending_in_a_slash, -22, "overlay_dir_ending_in_a_slash", "krun_fs_add_overlay_dir",
     R"(a path that ends in "/")", {"--overlay-dir", "etc/"}},
    {refusal::overlay_dir_without_its_parent, -2, "overlay_dir_without_its_parent", "krun_fs_add_overlay_dir",
     "a path whose parent is no overlay directory given before", {"--overlay-dir", "/a/b"}},
    {refusal::overlay_dir_with_an_empty_component, -2, "overlay_dir_with_an_empty_component",
     "krun_fs_add_overlay_dir", R"(a path with an empty component ("//a", "/a//b"): no overlay directory has that name)",
     {"--overlay-dir", "//a"}},
    // No launcher command line meets it: every directory is offered before any file.
    {refusal::overlay_dir_below_an_injected_file, -20, "overlay_dir_below_an_injected_file", "krun_fs_add_overlay_dir",
     "a path below an injected file", {}},
    {refusal::empty_inject_path, -22, "empty_inject_path", "krun_fs_add_overlay_file",
     R"(an empty path, "/" included, or one that ends in "/")", {"--inject", "=HOSTFILE"}},
    {refusal::inject_outside_the_overlay_dirs, -2, "inject_outside_the_overlay_dirs", "krun_fs_add_overlay_file",
     "a path below the top whose parent is no overlay directory", {"--inject", "/etc/x=HOSTFILE"}},
    {refusal::inject_below_an_injected_file, -20, "inject_below_an_injected_file", "krun_fs_add_overlay_file",
     "a path below an injected file", {"--inject", "/a=HOSTFILE", "--inject", "/a/b=HOSTFILE"}},
    // No launcher command line meets it: the launcher refuses a taken path
    // first. Only a file made between that check and the call does.
    {refusal::vsock_path_taken, -17, "vsock_path_taken", "krun_add_vsock_port2",
     "listen true, and PATH where a file already is (a socket an earlier machine left included)", {}},
};

constexpr int32_t refusal_code(refusal row)
{
    for (const library_refusal &entry : LIBRARY_REFUSALS)
        if (entry.row == row)
            return entry.code;
    return 0;
}
