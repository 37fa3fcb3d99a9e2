// stemforge: the command-line host of the stemforge library.
//
//     stemforge probe FILE... [--json]
//     stemforge separate FILE|FOLDER... -o DIR [--stems LIST | --two-stems] [--format F] [--name P] [--jobs N]
//                        [--from-list FILE] [--skip-existing] [--manifest FILE]
//     stemforge mute FILE -o OUT --mode MODE [--keep-stems]
//
// A host over include/stemforge.h (with FFmpeg's libraries for the output formats and yyjson
// for the reports). The sources, by concern: options.cpp (the command line), plan.cpp (inputs,
// output names, the checks made before any work), batch.cpp (lists, outputs already there,
// the shared manifest), job.cpp (one input, from the library's call
// to the final names), media.cpp (decoding and encoding), report.cpp (JSON and text),
// progress.cpp (the terminal) and workers.cpp (the runs, the worker pool and interrupts).
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "host.h"
#include "stemforge.h"

namespace {

int cmd_probe(const Options &o) {
    int failed = 0;
    for (const std::string &file : o.inputs) {
        // --json: a line per input, in order, with "input" and the report or "error", as
        // separate --json gives them.
        const char *json = nullptr;
        Result r;
        r.ok = stemforge_probe(file.c_str(), &json) == 0;
        if (!r.ok) {
            r.error = stemforge_last_error();
            fprintf(stderr, "stemforge: %s: %s\n", file.c_str(), r.error.c_str());
            ++failed;
            if (o.json) fputs(json_line(file, r).c_str(), stdout);
            continue;
        }
        r.report = json;
        fputs((o.json ? json_line(file, r) : probe_text(file, r.report)).c_str(), stdout);
    }
    return failed ? EXIT_FAILED : EXIT_OK;
}

// The set-up whose speed the estimates of the time left are based on.
std::string speed_key(const Options &o, size_t workers) {
    char buf[PATH_MAX];
    const char *env = getenv("STEMFORGE_MODELS");
    std::string models = !o.models.empty() ? o.models : env && *env ? env : "default";
    if (realpath(models.c_str(), buf)) models = buf;
    return "jobs=" + std::to_string(workers) + " threads=" + std::to_string(o.threads) + " models=" + models;
}

int cmd_separate(const Options &o, const std::vector<Input> &inputs, Progress *p) {
    int failed = separate_all(o, inputs, p);
    progress_stop(p);
    if (failed < 0) return EXIT_FAILED;  // the models did not load: nothing was attempted
    if (failed > 0 && inputs.size() > 1) fprintf(stderr, "stemforge: %d of %zu files failed\n", failed, inputs.size());
    return failed || manifest_failed() ? EXIT_FAILED : EXIT_OK;
}

int cmd_mute(const Options &o, const Input &in, Progress *p) {
    progress_start(p);
    std::string err = load_models(o);
    if (!err.empty()) {
        progress_error(p, "", err);
        progress_stop(p);
        return EXIT_FAILED;
    }
    double duration = probe_duration(in.path);
    progress_started(p, 0, 0, display_name(in.path), duration, o.mode == "vocal" ? 3 : 1);
    progress_watch(p, 0, temp_dir_path(staging_dir(o, parent_dir(o.output)), 0),
                   library_bytes(duration, o.mode == "vocal" ? 4 : 1));
    Result r = run_mute(o, in);
    if (r.ok) duration = report_number(r.report, "duration_s", duration);  // as decoded
    progress_finished(p, 0, r.ok, duration, o.mode == "vocal" ? 3 : 1, r.wall_s);
    if (!r.ok) progress_error(p, in.path, r.error);
    if (o.json)
        progress_print(p, true, json_line(in.path, r));
    else if (r.ok && !o.quiet)
        progress_print(p, true, result_text(in.path, r.report));
    stemforge_cleanup();
    progress_stop(p);
    return r.ok ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse_args(argc, argv);
    if (o.version) {
        printf("stemforge %s\n%s\n", stemforge_version(), models_version_line(o).c_str());
        return EXIT_OK;
    }
    set_ffmpeg_verbose(o.verbose);
    signal(SIGPIPE, SIG_IGN);  // a dead worker's pipe reports EPIPE instead
    if (o.command == "probe") return cmd_probe(o);

    std::vector<Input> inputs = plan_run(o);  // refuses clashes before any work
    const std::string output_dir = o.command == "mute" ? parent_dir(o.output) : o.output;
    remove_abandoned_temp_dirs(output_dir);
    if (!o.tmp.empty()) remove_abandoned_temp_dirs(o.tmp);
    if (!o.manifest.empty()) {
        for (const Input &in : inputs)
            if (!is_utf8(in.path)) refuse_run(in.path + ": " + not_utf8("a JSON manifest"));
        std::string err = manifest_open(o.manifest);
        if (!err.empty()) refuse_run(err);
    }
    size_t to_do = std::max<size_t>(1, inputs_to_do(inputs));
    size_t workers = o.command == "separate" ? std::min<size_t>((size_t)o.jobs, to_do) : 1;
    // --threads, else $STEMFORGE_THREADS as the user set it, else the cores shared among the
    // workers, so that jobs times threads stays within the cores.
    const char *env = getenv("STEMFORGE_THREADS");
    if (o.threads == 0 && !(env && *env)) o.threads = default_threads(o, workers);
    install_interrupt_handlers((int)inputs.size());
    Progress *p = progress_new(isatty(STDERR_FILENO), o.quiet, (int)inputs.size(), speed_key(o, workers));
    int rc = o.command == "separate" ? cmd_separate(o, inputs, p) : cmd_mute(o, inputs[0], p);
    progress_free(p);
    return rc;
}
