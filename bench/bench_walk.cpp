/*
 * The cost of a request that matches nothing, so that the whole walk runs:
 * one element read and one ID read for every present device.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "device_control.h"
#include "sim_control.h"

static void
WalkWithoutMatch(benchmark::State &state)
{
	size_t devices = (size_t)state.range(0);
	sim::Table table;
	table.devices.reserve(devices);
	for (size_t i = 0; i < devices; i++) {
		char id[64];
		snprintf(id, sizeof(id), "PCI\\VEN_8086&DEV_%04zX\\3&11583659&0&%07zu",
		    i % 0x10000, i);
		sim::Device d;
		d.id = id;
		table.devices.push_back(d);
	}
	sim::Reset(table);
	sim::RecordCalls(false);

	for (auto _ : state)
		benchmark::DoNotOptimize(
		    SetDeviceStateById("PCI\\VEN_8086&DEV_FFFF\\none", false));

	state.SetItemsProcessed((int64_t)(state.iterations() * devices));
	state.counters["per_device"] = benchmark::Counter((double)devices,
	    benchmark::Counter::kIsIterationInvariantRate |
	    benchmark::Counter::kInvert);
}
BENCHMARK(WalkWithoutMatch)->RangeMultiplier(10)->Range(100, 1000000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
