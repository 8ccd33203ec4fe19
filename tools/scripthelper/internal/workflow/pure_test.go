package workflow

import (
	"encoding/json"
	"os"
	"reflect"
	"testing"

	"ostrel-core/internal/config"
)

// The helpers that run in the script without a crossing give what the
// worker's own give, case for case (the worker's tests read the same file).
func TestPureHelpersAgreeWithTheWorker(t *testing.T) {
	raw, err := os.ReadFile("testdata/pure_helpers.json")
	if err != nil {
		t.Fatal(err)
	}
	var cases struct {
		GateFromRepo []struct {
			Repo    config.Repo
			Budgets config.Budgets
			Gate    json.RawMessage
		} `json:"gate_from_repo"`
		Repo []struct {
			Repo       config.Repo
			FullName   string                     `json:"full_name"`
			BaseBranch string                     `json:"base_branch"`
			Protected  map[string]bool            `json:"protected"`
			MaxRetries struct{ Global, Want int } `json:"max_retries"`
		}
	}
	if err := json.Unmarshal(raw, &cases); err != nil {
		t.Fatal(err)
	}
	for i, c := range cases.GateFromRepo {
		got, _ := json.Marshal(GateFromRepo(c.Repo, c.Budgets))
		var g, w interface{}
		json.Unmarshal(got, &g)
		json.Unmarshal(c.Gate, &w)
		if !reflect.DeepEqual(g, w) {
			t.Errorf("case %d: GateFromRepo = %s, want %s", i, got, c.Gate)
		}
	}
	for i, c := range cases.Repo {
		if got := c.Repo.FullName(); got != c.FullName {
			t.Errorf("case %d: FullName = %q, want %q", i, got, c.FullName)
		}
		if got := c.Repo.BaseBranch(); got != c.BaseBranch {
			t.Errorf("case %d: BaseBranch = %q, want %q", i, got, c.BaseBranch)
		}
		for path, want := range c.Protected {
			if got := c.Repo.Protected(path); got != want {
				t.Errorf("case %d: Protected(%q) = %v, want %v", i, path, got, want)
			}
		}
		if got := c.Repo.EffectiveMaxRetries(c.MaxRetries.Global); got != c.MaxRetries.Want {
			t.Errorf("case %d: EffectiveMaxRetries = %d, want %d", i, got, c.MaxRetries.Want)
		}
	}
}
