namespace wzbench { void SetUpUpdateBenchmarks() {} }
