// The command line: options, their checks, usage and help.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "host.h"
#include "stemforge.h"

// Turns the command line into one checked Options value, or prints a message and exits. parse_args
// first reads the words in order, checking single values through helpers such as number_in and
// check_pattern, and then checks how the command and its options fit together. A usage error ends
// in usage_error, a well-formed run that cannot go ahead in refuse_run, and neither returns, so
// the code after a check relies on it. The order of STEM_NAMES matters beyond this code: the
// planner takes index 0 as the vocals, 1 to 3 as the accompaniment and 4 as the mix.
const char *const STEM_NAMES[5] = {"vocals", "other", "bass", "drums", "instrumental"};
// Kept apart from STEM_NAMES so that --stems no_vocals is refused as unknown; planned_stems adds
// this name for --two-stems alone.
const char *const NO_VOCALS = "no_vocals";

// "bass" gives "umxl_bass.onnx". The stem is not checked against STEM_NAMES, and it must not be
// null.
std::string model_file(const char *stem) { return std::string("umxl_") + stem + ".onnx"; }

namespace {

// Goes to stderr after a usage error and to stdout ahead of the help. It ends in a newline of its
// own, and fputs prints it, so it is never read as a printf format.
const char *const USAGE =
    "usage: stemforge probe FILE... [--json]\n"
    "       stemforge separate FILE|FOLDER... -o DIR [--stems LIST | --two-stems] [--format F]\n"
    "                 [--name PATTERN] [--jobs N] [--threads N] [--models DIR] [--json]\n"
    "                 [--from-list FILE] [--skip-existing] [--manifest FILE] [--include-stems] [--tmp DIR]\n"
    "       stemforge mute FILE -o OUT --mode MODE [--format F] [--keep-stems] [--models DIR] [--json]\n"
    "       stemforge --help | --version [--models DIR]\n";

// The defaults and choices named here are plain text, not taken from the code that applies them,
// so a change to an option, a default or an accepted value must be made in both places.
const char *const HELP =
    "Split recorded music into vocals, other, bass, drums and an instrumental mix.\n"
    "\n"
    "commands:\n"
    "  probe FILE...        describe the audio of media files: duration, rate, channels,\n"
    "                       codec, bit rate\n"
    "  separate FILE...     write DIR/<track>_<stem>.<ext> for each file (see --name); a\n"
    "                       FOLDER stands for the audio and video files in it and its\n"
    "                       subfolders\n"
    "  mute FILE            write OUT without the vocals (karaoke) or without the\n"
    "                       accompaniment (a cappella)\n"
    "\n"
    "options:\n"
    "  -o, --output PATH    separate: the output directory (created if missing);\n"
    "                       mute: the output file, in the format its extension names\n"
    "  --stems LIST         separate: comma-separated stems out of vocals, other, bass,\n"
    "                       drums, instrumental; default all. instrumental runs the other,\n"
    "                       bass and drums models, so vocals,instrumental runs all four;\n"
    "                       only the stems named are written\n"
    "  --two-stems          separate: write vocals and no_vocals (the input minus the\n"
    "                       vocals), running the vocals model alone\n"
    "  --format F           wav (default), flac, mp3 or ogg, 16-bit; the last three are\n"
    "                       tagged with the stem\n"
    "  --bitrate KBPS       mp3 and ogg: kilobits per second (default 192)\n"
    "  --name PATTERN       separate: output names inside DIR, from {track} (the input's\n"
    "                       name without extension), {folder} (its folder's name), {stem}\n"
    "                       and {ext}; may hold folders; default {track}_{stem}.{ext}\n"
    "  --mode MODE          mute: vocal (alias karaoke) removes the vocals;\n"
    "                       instrumental (alias acapella) removes the accompaniment\n"
    "  --keep-stems         mute: keep the other, bass and drums files that a karaoke mute\n"
    "                       makes, beside OUT (dropped by default)\n"
    "  -j, --jobs N         separate: run N worker processes side by side (default 1);\n"
    "                       each loads its own copy of the models\n"
    "  -t, --threads N      threads for each file (default: the cores, shared among jobs)\n"
    "  --models DIR         directory holding umxl_{vocals,other,bass,drums}.onnx (and, if\n"
    "                       present, umxl_joint.onnx, run for two or more stems); default\n"
    "                       $STEMFORGE_MODELS, else the models installed with this program,\n"
    "                       else the models of the source tree it was built from\n"
    "  --from-list FILE     separate: also the files named in FILE, one per line (any\n"
    "                       byte but a newline; empty lines ignored); - reads stdin\n"
    "  --clip-mode MODE     clamp (default): samples past full scale are cut, as the library\n"
    "                       writes them; rescale: the library separates a copy 6 dB quieter\n"
    "                       and every output of a file gets one gain, reported as \"gain\",\n"
    "                       so that none clips and the stems still add up to the mix\n"
    "  --tmp DIR            where the library's WAV files wait while a file is made (default\n"
    "                       the output folder): other formats need that room for a while\n"
    "  --include-stems      separate: a FOLDER's files named as this tool names stems\n"
    "                       (<track>_vocals.wav and so on) are inputs too; by default they\n"
    "                       are left out, as an earlier run's outputs\n"
    "  --skip-existing      separate: pass over a file whose outputs are all there\n"
    "                       already (each is complete once it has its name)\n"
    "  --manifest FILE      separate: append a JSON line per file to FILE: \"input\",\n"
    "                       \"status\" (done, skipped, failed), \"outputs\", \"duration\",\n"
    "                       \"elapsed\", \"error\"; locked, so runs may share one FILE\n"
    "  --json               print one JSON line per input, in input order, with \"input\"\n"
    "                       and the report or \"error\"\n"
    "  -q, --quiet          print nothing but errors (and --json lines)\n"
    "  -v, --verbose        show FFmpeg's warnings and notes too\n"
    "  -h, --help           show this help\n"
    "  --version            show the library's version and the name of the models' set (from\n"
    "                       the VERSION file beside the models)\n"
    "\n"
    "No file appears under its final name before it is complete, and no output may replace\n"
    "an input. Ctrl-C stops the run, removes the unfinished files and exits with 130.\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage error or a\n"
    "run refused before any work (clashing names, an output that would replace an input).\n";

// The attributes stand on a separate declaration because GCC does not accept them after the
// parameters of a definition. With format(printf, 1, 2) the compiler checks each caller's
// arguments against its format string, and noreturn lets callers go on as if the bad case were
// gone.
[[noreturn]] void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("stemforge: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\n", stderr);
    // Message and usage both go to stderr, so a script that reads --json lines from stdout does
    // not find them there.
    fputs(USAGE, stderr);
    exit(EXIT_USAGE);
}

// Help that was asked for is a success: it goes to stdout and exits with EXIT_OK, even from the
// middle of parsing, so the words after --help are not looked at.
[[noreturn]] void show_help() {
    fputs(USAGE, stdout);
    fputs("\n", stdout);
    fputs(HELP, stdout);
    exit(EXIT_OK);
}

// Splits the --stems list at its commas and builds a JSON array: "vocals,,bass" gives
// ["vocals","bass"]. Empty items are skipped, while order and duplicates stay as typed. Names need
// no JSON escaping, because one that is not in STEM_NAMES has ended the program before it is
// added. planned_stems later searches this text for each name with its quotes, so the quotes are
// part of what it relies on.
std::string stems_to_json(const std::string &list) {
    std::string json = "[";
    size_t start = 0;
    int count = 0;
    // The test is <= so that an empty last item gets its turn too: for "bass," the second pass
    // starts at 5, the list's size, finds an empty name and moves start to 6, which ends the loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (name.empty()) continue;
        bool known = false;
        std::string choices;
        for (const char *s : STEM_NAMES) {
            known |= name == s;
            choices += (choices.empty() ? "" : ", ") + std::string(s);
        }
        if (!known) usage_error("unknown stem '%s' in --stems (choose from %s)", name.c_str(), choices.c_str());
        // The count before this name decides the separator: the first name gets only its opening
        // quote, later ones a comma before it.
        json += (count++ ? ",\"" : "\"") + name + "\"";
    }
    // An empty list, or one of commas alone, must not pass as [], nor be taken for the default of
    // all stems.
    if (count == 0) usage_error("--stems names no stem");
    return json + "]";
}

// Reads a whole decimal number within low and high, both included, or ends with a usage error that
// names the option.
int number_in(const std::string &option, const std::string &v, int low, int high) {
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    // With no digits strtol leaves end at the start, and with "12x" at the x, so both fail the
    // *end test; empty text would pass it and has its own test. A number too large for long comes
    // back as LONG_MAX, which is above any high that an int can hold, unless both types have the
    // same width and high is that very limit.
    if (v.empty() || *end != '\0' || n < low || n > high)
        usage_error("%s wants a number from %d to %d, not '%s'", option.c_str(), low, high, v.c_str());
    return (int)n;
}

// The fields a --name pattern may hold; {stem} must be one of them.
void check_pattern(const std::string &p) {
    static const char *const FIELDS[] = {"{track}", "{folder}", "{stem}", "{ext}"};
    bool has_stem = false;
    for (size_t i = 0; i < p.size(); ++i) {
        // A closing brace met here has no opening one, since the loop jumps over the brace that
        // closes each known field.
        if (p[i] == '}') usage_error("unmatched } in --name '%s'", p.c_str());
        if (p[i] != '{') continue;
        size_t close = p.find('}', i);
        // Without a closing brace the field runs to the end of the pattern. It then matches no
        // known field and the run ends below, so close is a real position by the time i is set to
        // it.
        std::string field = close == std::string::npos ? p.substr(i) : p.substr(i, close - i + 1);
        bool known = false;
        for (const char *f : FIELDS) known |= field == f;
        if (!known) usage_error("unknown field %s in --name (use {track}, {folder}, {stem}, {ext})", field.c_str());
        has_stem |= field == "{stem}";
        i = close;
    }
    if (!has_stem) usage_error("--name must hold {stem}, or the stems of a file would share one name");
    // Reading p[0] needs no test for an empty pattern, because a pattern without {stem} has been
    // refused just above.
    if (p[0] == '/') usage_error("--name is a path inside -o DIR, not '%s'", p.c_str());
    // Every part between slashes names a folder or file inside -o: none is empty, . or ..
    for (size_t i = 0;;) {
        const size_t slash = p.find('/', i);
        const std::string part = p.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        if (part.empty() || part == "." || part == "..")
            usage_error("--name must stay inside -o DIR: '%s' has a part '%s'", p.c_str(), part.c_str());
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
}

// Gives the lower-case extension without its dot: "out/Mix.MP3" gives "mp3". It also runs on
// --name patterns, where "{track}_{stem}.{ext}" gives "{ext}".
std::string extension_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.rfind('.');
    // A dot in a folder's name does not count ("a.b/song"), nor does one that starts the file's
    // name ("a/.wav"). With no slash, slash + 1 wraps round to 0, so the last test covers a plain
    // ".wav" as well.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return "";
    std::string ext = path.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char &c : ext) c = (char)tolower((unsigned char)c);
    return ext;
}

}  // namespace

// For runs whose command line reads well but which cannot go ahead, so the usage text is left out;
// the exit status is the same as for a usage error. The planner calls it too.
void refuse_run(const std::string &message) {
    fprintf(stderr, "stemforge: %s\n", message.c_str());
    exit(EXIT_USAGE);
}

// Reads every word before checking how they combine, so options may stand before or after the
// command and the inputs. The first word that is not an option is the command, and later ones are
// inputs. A repeated option that takes a value keeps the last one.
Options parse_args(int argc, char **argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    // These record that an option was typed, for those whose value in Options cannot tell it from
    // a default; the checks after the loop need the difference.
    bool only_files = false, have_mode = false, have_stems = false, jobs_given = false;
    bool name_given = false, bitrate_given = false, clip_given = false;
    std::string stems_list;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        // A lone "-" and an empty word count as plain words, not options. The empty test must come
        // before a[0] is judged to be a dash or not.
        if (only_files || a.empty() || a[0] != '-' || a == "-") {
            if (o.command.empty())
                o.command = a;
            else
                o.inputs.push_back(a);
            continue;
        }
        // After "--" even a word such as "-live.wav" is a plain word, so files whose names begin
        // with a dash can be given.
        if (a == "--") {
            only_files = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        size_t eq = a.find('=');
        // Only long options split at "=", and at the first one: "--output=a=b" has the value
        // "a=b". For "-o=x" the branch below takes "=x" as the value.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        } else if (a.size() > 2 && a[1] != '-' && strchr("ojt", a[1])) {
            name = a.substr(0, 2);  // -oDIR, -j4, -t2
            value = a.substr(2);
            inline_value = true;
        }
        // Returns the value joined to the option, or else takes the next word and moves i past it
        // so the loop does not read it again. Each option calls it once at most, since a second
        // call would take another word. The next word is taken as it is, even when it starts with
        // a dash.
        auto take_value = [&]() -> std::string {
            if (inline_value) return value;
            if (i + 1 >= args.size()) usage_error("%s needs a value", name.c_str());
            return args[++i];
        };
        if (name == "-h" || name == "--help") {
            show_help();
        } else if (name == "--version") {
            // Shown at once, whatever else the line says, but for the models it names.
            o.version = true;
            // A --models before --version is already in o.models, so only the later words are
            // searched, and the last one found wins.
            for (size_t k = i + 1; k < args.size(); ++k) {
                if (args[k] == "--models" && k + 1 < args.size()) o.models = args[k + 1];
                if (args[k].compare(0, 9, "--models=") == 0) o.models = args[k].substr(9);
            }
            // Returns ahead of the checks below, so o.command may be empty and the other fields
            // are not settled.
            return o;
        } else if (name == "-o" || name == "--output") {
            o.output = take_value();
        } else if (name == "--stems") {
            stems_list = take_value();
            have_stems = true;
        } else if (name == "--mode") {
            o.mode = take_value();
            have_mode = true;
        } else if (name == "--models") {
            o.models = take_value();
        } else if (name == "--format") {
            o.format = take_value();
            if (!find_format(o.format))
                usage_error("unknown format '%s' (choose wav, flac, mp3 or ogg)", o.format.c_str());
        } else if (name == "--bitrate") {
            std::string v = take_value();
            // Accepts "192k" as 192. A lone "k" is kept whole, so that number_in quotes it in its
            // message instead of an empty string.
            if (v.size() > 1 && (v.back() == 'k' || v.back() == 'K')) v.pop_back();
            o.bitrate_kbps = number_in("--bitrate", v, 32, 320);
            bitrate_given = true;
        } else if (name == "--name") {
            o.name = take_value();
            check_pattern(o.name);
            name_given = true;
        } else if (name == "-j" || name == "--jobs") {
            o.jobs = number_in("--jobs", take_value(), 1, MAX_SLOTS);
            jobs_given = true;
        } else if (name == "-t" || name == "--threads") {
            o.threads = number_in("--threads", take_value(), 1, 1024);
        } else if (name == "--from-list") {
            o.from_list = take_value();
            // An empty name is refused here because the code below reads an empty from_list as the
            // option not being given; --manifest and --tmp follow the same rule.
            if (o.from_list.empty()) usage_error("--from-list needs a file name");
        } else if (name == "--manifest") {
            o.manifest = take_value();
            if (o.manifest.empty()) usage_error("--manifest needs a file name");
        } else if (name == "--skip-existing") {
            o.skip_existing = true;
        } else if (name == "--json") {
            o.json = true;
        } else if (name == "--keep-stems") {
            o.keep_stems = true;
        } else if (name == "--two-stems") {
            o.two_stems = true;
        } else if (name == "--clip-mode") {
            const std::string mode = take_value();
            if (mode != "rescale" && mode != "clamp")
                usage_error("unknown clip mode '%s' (choose rescale or clamp)", mode.c_str());
            o.rescale = mode == "rescale";
            clip_given = true;
        } else if (name == "--tmp") {
            o.tmp = take_value();
            if (o.tmp.empty()) usage_error("--tmp needs a folder");
        } else if (name == "--include-stems") {
            o.include_stems = true;
        } else if (name == "-q" || name == "--quiet") {
            o.quiet = true;
        } else if (name == "-v" || name == "--verbose") {
            o.verbose = true;
        } else {
            usage_error("unknown option %s", a.c_str());
        }
    }
    if (o.command.empty()) usage_error("no command given");
    // Checked after the loop, so a bad option on the same line is reported first, unlike with
    // --help, which acts as soon as it is met.
    if (o.command == "help") show_help();
    const std::string &c = o.command;
    if (c != "probe" && c != "separate" && c != "mute") usage_error("unknown command '%s'", c.c_str());
    auto refuse = [&](bool given, const char *opt) {
        if (given) usage_error("%s does not apply to %s", opt, c.c_str());
    };
    // These three come before the test for inputs, so that "probe --from-list FILE" is told that
    // the option does not apply, not that it lacks an input.
    refuse(!o.from_list.empty() && c != "separate", "--from-list");
    refuse(!o.manifest.empty() && c != "separate", "--manifest");
    refuse(o.skip_existing && c != "separate", "--skip-existing");
    if (o.inputs.empty() && o.from_list.empty()) usage_error("%s needs at least one input file", c.c_str());
    refuse(have_stems && c != "separate", "--stems");
    refuse(o.two_stems && c != "separate", "--two-stems");
    refuse(o.include_stems && c != "separate", "--include-stems");
    refuse(name_given && c != "separate", "--name");
    refuse(jobs_given && c != "separate", "--jobs");
    refuse(have_mode && c != "mute", "--mode");
    refuse(o.keep_stems && c != "mute", "--keep-stems");
    refuse(!o.output.empty() && c == "probe", "--output");
    refuse(!o.tmp.empty() && c == "probe", "--tmp");
    refuse(clip_given && c == "probe", "--clip-mode");
    refuse(!o.models.empty() && c == "probe", "--models");
    // Works because the wav default is filled in only near the end: until then a format that is
    // not empty was asked for.
    refuse(!o.format.empty() && c == "probe", "--format");
    refuse(bitrate_given && c == "probe", "--bitrate");
    // number_in accepts no thread count below 1, so a positive one means that the option was
    // given.
    refuse(o.threads > 0 && c == "probe", "--threads");
    if (c == "probe") return o;

    if (o.output.empty()) usage_error("%s needs -o %s", c.c_str(), c == "separate" ? "DIR" : "OUT");
    if (!o.from_list.empty()) {
        std::string err = read_list(o.from_list, &o.listed);
        if (!err.empty()) refuse_run(err);
        // An empty list is no error when the command line names inputs of its own.
        if (o.inputs.empty() && o.listed.empty()) refuse_run("the list " + o.from_list + " names no input");
    }
    if (have_stems && o.two_stems) usage_error("--two-stems chooses the stems itself; leave out --stems");
    // Without --stems the JSON stays empty, which planned_stems reads as every stem. The test is
    // have_stems and not the text, so that --stems "" is refused rather than taken as the default.
    if (have_stems) o.stems_json = stems_to_json(stems_list);
    struct stat st;
    // A path that does not exist passes, as the output folder may still have to be made. stat
    // follows links, so a link to a folder passes too.
    if (c == "separate" && stat(o.output.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        usage_error("separate -o names the output directory, and %s is a file", o.output.c_str());
    if (c == "mute") {
        if (o.inputs.size() != 1) usage_error("mute takes one input file");
        if (!have_mode) usage_error("mute needs --mode vocal|instrumental (or karaoke|acapella)");
        // The aliases are replaced here, so that the planner needs to know two modes only. A mode
        // names what is removed: for "vocal" plan_run labels the output instrumental.
        if (o.mode == "karaoke")
            o.mode = "vocal";
        else if (o.mode == "acapella")
            o.mode = "instrumental";
        else if (o.mode != "vocal" && o.mode != "instrumental")
            usage_error("unknown mode '%s' (choose vocal, instrumental, karaoke or acapella)", o.mode.c_str());
        if (stat(o.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            usage_error("mute -o names the output file, and %s is a directory", o.output.c_str());
        // The output's extension chooses the format; none writes the --format or WAV.
        std::string ext = extension_of(o.output);
        // Whatever follows the last dot counts as an extension, so "-o song.v2" is refused as a
        // .v2 file instead of being written as WAV.
        if (!ext.empty() && !find_format(ext))
            usage_error("cannot write .%s files (choose .wav, .flac, .mp3 or .ogg)", ext.c_str());
        // When both name a format they must agree: "-o a.mp3 --format flac" is refused rather than
        // one quietly winning.
        if (!ext.empty() && !o.format.empty() && ext != o.format)
            usage_error("-o %s is not a %s file", o.output.c_str(), o.format.c_str());
        if (!ext.empty()) o.format = ext;
    }
    // From here on the format is set, either to a name that find_format accepted above or to wav.
    // Both f below and plan_run use the result of find_format without a null test, so a new way to
    // set the format must check it first.
    if (o.format.empty()) o.format = "wav";
    const Format *f = find_format(o.format);
    // A pattern that names an extension of its own must name the format's, or an MP3
    // name would hold WAV data.
    std::string pattern_ext = extension_of(o.name);
    // "{stem}.mp3" with the wav default is refused, and "{stem}" with no extension passes.
    // "{track}.{stem}" is refused as well, since its last dot makes "{stem}" the extension.
    if (name_given && !pattern_ext.empty() && pattern_ext != "{ext}" && pattern_ext != f->name)
        usage_error("--name ends in .%s, and the format is %s; end it in .{ext} or give --format %s",
                    pattern_ext.c_str(), f->name, pattern_ext.c_str());
    // Has to wait until the format is final, because for mute it may come from the output's name:
    // "-o a.mp3 --bitrate 192" is valid without --format.
    if (bitrate_given && !f->lossy) usage_error("--bitrate applies to mp3 and ogg, not %s", f->name);
    // Comes last, so that mistakes in the command line are reported before a problem with the
    // encoder. A message that is not empty stops the run before any work.
    std::string missing = check_encoder(*f);
    if (!missing.empty()) refuse_run(missing);
    return o;
}
