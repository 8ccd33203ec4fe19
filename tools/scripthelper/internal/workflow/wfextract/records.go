package wfextract

import (
	"reflect"

	"ostrel-core/internal/agentexec"
	"ostrel-core/internal/config"
	"ostrel-core/internal/skill"
	"ostrel-core/internal/store"
)

// Records are the tables of the record packages the workflow package's
// names use (agentexec, config, skill, store), so that a script can name
// their types (an agent stage's gate or result hook, say). Loaded beside
// Symbols; each offers types only.
var Records = map[string]map[string]reflect.Value{
	"ostrel-core/internal/agentexec/agentexec": {
		"Budget":      reflect.ValueOf((*agentexec.Budget)(nil)),
		"CaptureTool": reflect.ValueOf((*agentexec.CaptureTool)(nil)),
		"Command":     reflect.ValueOf((*agentexec.Command)(nil)),
		"Gate":        reflect.ValueOf((*agentexec.Gate)(nil)),
		"PluginSpec":  reflect.ValueOf((*agentexec.PluginSpec)(nil)),
		"Protection":  reflect.ValueOf((*agentexec.Protection)(nil)),
		"Request":     reflect.ValueOf((*agentexec.Request)(nil)),
		"Result":      reflect.ValueOf((*agentexec.Result)(nil)),
		"_Runner":     reflect.ValueOf((*_ostrel_core_internal_agentexec_Runner)(nil)),
	},
	"ostrel-core/internal/config/config": {
		"Budgets":  reflect.ValueOf((*config.Budgets)(nil)),
		"Config":   reflect.ValueOf((*config.Config)(nil)),
		"Dispatch": reflect.ValueOf((*config.Dispatch)(nil)),
		"Duration": reflect.ValueOf((*config.Duration)(nil)),
		"Forge":    reflect.ValueOf((*config.Forge)(nil)),
		"Notify":   reflect.ValueOf((*config.Notify)(nil)),
		"Repo":     reflect.ValueOf((*config.Repo)(nil)),
	},
	"ostrel-core/internal/skill/skill": {
		"Plugin": reflect.ValueOf((*skill.Plugin)(nil)),
	},
	"ostrel-core/internal/store/store": {
		"Task":           reflect.ValueOf((*store.Task)(nil)),
		"_WorkflowStore": reflect.ValueOf((*_ostrel_core_internal_store_WorkflowStore)(nil)),
	},
}
