/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The faults a fuzz input may name, by their words in the switch core's
 * IP175C_FAULTS, in the order of the input's fault bits: a fault added there
 * is fuzzed once it is named here, and an input keeps meaning the same fault
 * whatever rows are added. A slow one is never named. The fuzz target
 * (front_end_fuzz.cpp) decodes them, and its seed inputs (seed_corpus.py)
 * take them from lab/facts.c's reading of this list.
 */
#ifndef SWADM_FUZZED_FAULTS_H
#define SWADM_FUZZED_FAULTS_H

#define SWADM_FUZZED_FAULTS "no-socket", "fail", "answer"

#endif /* SWADM_FUZZED_FAULTS_H */
