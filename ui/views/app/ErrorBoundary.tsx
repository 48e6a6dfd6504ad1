import { Component, type ErrorInfo, type ReactNode } from 'react';
import { log } from '../../foundation/logger';

// Replaces the main application with a recoverable message when rendering fails.

interface State {
  error: Error | null;
}

export class ErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    log.error('ErrorBoundary caught an error:', error, info.componentStack);
  }

  private readonly retry = () => this.setState({ error: null });

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <main className="crash" role="alert">
        <h1 className="screen__title">Something went wrong</h1>
        <p className="crash__message">{error.message || 'An unexpected error occurred'}</p>
        <button type="button" className="btn btn--primary" onClick={this.retry}>
          Try Again
        </button>
      </main>
    );
  }
}
