// Package wfextract is the symbol table that offers the package workflow to
// stage scripts and skill stage plugins, under the import path
// "ostrel-core/internal/workflow": its 22 names, functions as their values
// and types as typed nil pointers (the interpreter's convention), and the
// interpreter's wrappers of the two interfaces a task context holds.
package wfextract

import (
	"reflect"

	"ostrel-core/internal/workflow"
)

// Symbols maps "ostrel-core/internal/workflow/workflow" to the package's names.
var Symbols = map[string]map[string]reflect.Value{}

func init() {
	names := make(map[string]reflect.Value, 24)
	for name, v := range map[string]interface{}{
		"Bootstrap":            workflow.Bootstrap,
		"Feasibility":          workflow.Feasibility,
		"GateFromRepo":         workflow.GateFromRepo,
		"Implement":            workflow.Implement,
		"OpenPR":               workflow.OpenPR,
		"Route":                workflow.Route,
		"Run":                  workflow.Run,
		"StageBaselineGate":    workflow.StageBaselineGate,
		"StageCommit":          workflow.StageCommit,
		"StageCommitPush":      workflow.StageCommitPush,
		"StageDiffCap":         workflow.StageDiffCap,
		"StageOpenPR":          workflow.StageOpenPR,
		"StagePrepareWorktree": workflow.StagePrepareWorktree,
		"StageRepoStages":      workflow.StageRepoStages,
		"StageScriptGate":      workflow.StageScriptGate,
		"TDD":                  workflow.TDD,
		"AgentStage":           (*workflow.AgentStage)(nil),
		"Outcome":              (*workflow.Outcome)(nil),
		"Registry":             (*workflow.Registry)(nil),
		"Stage":                (*workflow.Stage)(nil),
		"TaskContext":          (*workflow.TaskContext)(nil),
		"Workflow":             (*workflow.Workflow)(nil),
		// Wrappers, not names a script can use.
		"_Forger": (*_ostrel_core_internal_workflow_Forger)(nil),
		"_Trees":  (*_ostrel_core_internal_workflow_Trees)(nil),
	} {
		names[name] = reflect.ValueOf(v)
	}
	Symbols["ostrel-core/internal/workflow/workflow"] = names
}
