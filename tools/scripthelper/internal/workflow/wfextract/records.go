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
		"Agent":           reflect.ValueOf((*config.Agent)(nil)),
		"Budgets":         reflect.ValueOf((*config.Budgets)(nil)),
		"ChatConfig":      reflect.ValueOf((*config.ChatConfig)(nil)),
		"Config":          reflect.ValueOf((*config.Config)(nil)),
		"ContainerConfig": reflect.ValueOf((*config.ContainerConfig)(nil)),
		"Dispatch":        reflect.ValueOf((*config.Dispatch)(nil)),
		"Duration":        reflect.ValueOf((*config.Duration)(nil)),
		"EmailConfig":     reflect.ValueOf((*config.EmailConfig)(nil)),
		"Forge":           reflect.ValueOf((*config.Forge)(nil)),
		"IdentityConfig":  reflect.ValueOf((*config.IdentityConfig)(nil)),
		"IndexingConfig":  reflect.ValueOf((*config.IndexingConfig)(nil)),
		"MCPServer":       reflect.ValueOf((*config.MCPServer)(nil)),
		"MemoryConfig":    reflect.ValueOf((*config.MemoryConfig)(nil)),
		"NATSConfig":      reflect.ValueOf((*config.NATSConfig)(nil)),
		"Notify":          reflect.ValueOf((*config.Notify)(nil)),
		"Provider":        reflect.ValueOf((*config.Provider)(nil)),
		"Repo":            reflect.ValueOf((*config.Repo)(nil)),
		"TaskConfig":      reflect.ValueOf((*config.TaskConfig)(nil)),
		"TaskForge":       reflect.ValueOf((*config.TaskForge)(nil)),
		"TelegramConfig":  reflect.ValueOf((*config.TelegramConfig)(nil)),
		"ToolPolicy":      reflect.ValueOf((*config.ToolPolicy)(nil)),
		"ToolsConfig":     reflect.ValueOf((*config.ToolsConfig)(nil)),
		"Web":             reflect.ValueOf((*config.Web)(nil)),
	},
	"ostrel-core/internal/skill/skill": {
		"Plugin": reflect.ValueOf((*skill.Plugin)(nil)),
	},
	"ostrel-core/internal/store/store": {
		"Task":           reflect.ValueOf((*store.Task)(nil)),
		"_WorkflowStore": reflect.ValueOf((*_ostrel_core_internal_store_WorkflowStore)(nil)),
	},
}
