"""Training, export and judging of the shared four-stem network.

    python3 -m models.train.recipe models/train/recipes/tenth.json   # a generation, resumably
    python3 -m models.train.export --shared --which ema-<step> --out-dir DIR
    models/train/judge.sh STEP                                        # the ship rule, every step

common.py (the library's framing, the song reader, the trunk's layers), sharednet.py (the
network), batches.py (the items), train_shared.py (one stage of training), recipe.py (the
stages of a generation), export.py and quantize.py (the files the library loads),
ship_rule.py and check_library.py (the judgement), toy_songs.py (a few songs made in code);
studies/ holds one-off measurements (ablate, fit_check, real_guitar, bench_step, time_chunk,
ort_check, resume_precision); recipes/ the stages of each generation.
"""
